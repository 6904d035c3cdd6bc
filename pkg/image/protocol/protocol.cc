/*
 * Turns requests, answers and error records into JSON text and back, and prints several of them
 * for messages. Decoding parses the whole body into a jsonio value, resets the target, then binds
 * members by name; nested records go through the Read overloads at the end. Encoding drives a
 * jsonio writer by hand, so the order of calls is the order of members in the output. A member
 * added to a record has to be added by hand to each printer, encoder and binder that handles it.
 * The functions share no state, so each call depends on its arguments alone.
 */
#include "pkg/image/protocol/protocol.h"

#include <sys/stat.h>

#include "verify/verify.h"

namespace protocol {

// Moves the three special bits from their places in the word to the S_IS* positions and drops
// every other bit above the low nine. For example, bit 23 plus 0755 gives 04755.
mode_t FileMode::ToMode() const {
  mode_t m = bits & 0777;
  if (bits & (1u << 23)) m |= S_ISUID;
  if (bits & (1u << 22)) m |= S_ISGID;
  if (bits & (1u << 20)) m |= S_ISVTX;
  return m;
}

std::string FileMode::String() const {
  // Type and special bits from bit 31 down, one letter each; "-" when none is set.
  static const char kLetters[] = "dalTLDpSugct?";
  std::string out;
  // Letter k stands for bit 31 - k, so 'u' at index 8 is bit 23, 'g' is bit 22 and 't' at index 11
  // is bit 20. Reordering the letters would change which bit each one reports.
  for (int k = 0; k < 13; ++k) {
    if (bits & (1u << (31 - k))) out += kLetters[k];
  }
  if (out.empty()) out += '-';
  static const char kRwx[] = "rwxrwxrwx";
  // Walks from bit 8 down to bit 0. Plain 0755 gives "-rwxr-xr-x"; with bits 23 and 20 also set it
  // gives "utrwxr-xr-x", so the text is longer than ten characters when several high bits are set.
  for (int k = 0; k < 9; ++k) out += (bits & (1u << (8 - k))) ? kRwx[k] : '-';
  return out;
}

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Layer& l) {
  strfmt::PrintFields(out, s, {{"Diff", l.Diff}, {"Blob", l.Blob}});
}

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const ResolvedImageData& d) {
  std::string layers = "[]";
  // An unset list prints as "[]", so printed text can't tell it from an empty one; the JSON from
  // Encode can.
  if (d.Layers) {
    layers.clear();
    strfmt::Arg(*d.Layers).Format(layers, s);
  }
  strfmt::PrintFields(out, s, {{"Layers", layers}, {"ID", d.ID}, {"Config", d.Config}});
}

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const FileMode& m) {
  // The verb is replaced on a copy, so the symbolic text comes out whichever verb the caller used,
  // while the other settings of the spec still apply.
  strfmt::Spec plain = s;
  plain.verb = 's';
  strfmt::Arg(m.String()).Format(out, plain);
}

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const DiskMountInfo& d) {
  strfmt::PrintFields(out, s,
                      {{"Device", d.Device},
                       {"MountPath", d.MountPath},
                       {"Perm", d.Perm},
                       {"MountFlags", d.MountFlags},
                       {"FSType", d.FSType},
                       {"MkfsOptions", d.MkfsOptions}});
}

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const IPConfig& c) {
  strfmt::PrintFields(out, s, {{"IPCidr", c.IPCidr}, {"DefaultGateway", c.DefaultGateway}, {"Mode", c.Mode}});
}

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const NetConfigSpec& c) {
  strfmt::PrintFields(out, s,
                      {{"DNSServers", c.DNSServers}, {"DNSSearchDomains", c.DNSSearchDomains}, {"IfaceMapping", c.IfaceMapping}});
}

std::string Error::Text() const { return strfmt::Format("ErrorType(%d) %s", static_cast<std::int64_t>(Type), Msg); }

namespace {
// Holds its own copy of the record, so the error value stays usable after the original record is
// gone.
class ErrorRecordNode final : public errors::Node {
 public:
  explicit ErrorRecordNode(Error e) : e_(std::move(e)) {}
  std::string Text() const override { return e_.Text(); }

 private:
  Error e_;
};
}  // namespace

errors::Error AsError(const Error& e) { return errors::Error(std::make_shared<ErrorRecordNode>(e)); }

std::string Encode(const Error& e) {
  jsonio::Writer w;
  w.BeginObject();
  w.Key("type");
  w.Int(e.Type);
  w.Key("msg");
  w.String(e.Msg);
  w.EndObject();
  return w.Take();
}

std::string EncodeError(ErrorType type, const std::string& msg) {
  std::string out = Encode(Error{type, msg});
  verify::Cond(!out.empty());
  return out;
}

std::pair<ErrorType, std::string> MapModuleError(const errors::Error& err,
                                                 std::initializer_list<errors::Error> sentinels) {
  // The sentinels are tested against the cause, not the outer error. A match therefore answers
  // without the annotations, while a miss keeps them in the text. With an empty sentinel list the
  // result is always ErrorTypeSystem.
  errors::Error cause = errors::Cause(err);
  for (const auto& s : sentinels) {
    if (errors::Is(cause, s)) return {ErrorTypeBadRequest, cause.Text()};
  }
  return {ErrorTypeSystem, err.Text()};
}

void Write(jsonio::Writer& w, const Layer& l) {
  w.BeginObject();
  w.Key("Diff");
  oci::Write(w, l.Diff);
  w.Key("Blob");
  oci::Write(w, l.Blob);
  w.EndObject();
}

std::string Encode(const ResolvedImageData& d) {
  jsonio::Writer w;
  w.BeginObject();
  w.Key("Layers");
  // Null and [] are different answers here: an unset list gives null, a set but empty one gives
  // []. Decode keeps the same distinction.
  if (d.Layers) {
    w.BeginArray();
    for (const auto& l : *d.Layers) Write(w, l);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("ID");
  w.String(d.ID);
  w.Key("Config");
  oci::Write(w, d.Config);
  w.EndObject();
  return w.Take();
}

std::string Encode(const NetConfigResult& r) {
  jsonio::Writer w;
  w.BeginObject();
  w.Key("IPCidr");
  w.BeginArray();
  for (const auto& s : r.IPCidr) w.String(s);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

namespace {

// Binds onto the caller's own binder, which is what puts these members at the top level of the
// request, next to Image. Callers do this before Finish.
void BindTransport(jsonio::ObjectBinder& b, TransportConfig* t) {
  b.Custom("Auth", [t](const jsonio::Value& v) {
    jsonio::ObjectBinder a(v, "Credentials");
    a.Field("UserName", &t->Auth.UserName);
    a.Field("Password", &t->Auth.Password);
    return a.Finish();
  });
  b.Field("PlainHTTP", &t->PlainHTTP);
  b.Field("InsecureSkipVerify", &t->InsecureSkipVerify);
  b.Field("RootCAs", &t->RootCAs);
  b.Custom("ProxyConfig", [t](const jsonio::Value& v) -> errors::Error {
    if (v.IsNull()) {
      t->ProxyConfig.reset();
      return {};
    }
    // Works on a copy that starts from the current value, and stores it only once Finish succeeds,
    // so a bad member leaves the previous setting in place. Any accepted object sets the optional,
    // even if all its fields keep their defaults.
    ProxyConfig p = t->ProxyConfig.value_or(ProxyConfig{});
    jsonio::ObjectBinder pb(v, "ProxyConfig");
    pb.Field("HTTPProxy", &p.HTTPProxy);
    pb.Field("HTTPSProxy", &p.HTTPSProxy);
    pb.Field("NoProxy", &p.NoProxy);
    pb.Field("CGI", &p.CGI);
    if (auto err = pb.Finish()) return err;
    t->ProxyConfig = std::move(p);
    return {};
  });
}

// A parse error returns before the reset and leaves *out as it was. An error from bind comes after
// the reset, so *out may then be partly filled and should not be used.
template <class T, class Bind>
errors::Error DecodeWith(std::string_view body, T* out, Bind bind) {
  jsonio::Value v;
  if (auto err = jsonio::Parse(body, &v)) return err;
  *out = T{};
  return bind(v, out);
}

}  // namespace

errors::Error Decode(std::string_view body, ImageResolveSpec* out) {
  return DecodeWith(body, out, [](const jsonio::Value& v, ImageResolveSpec* o) {
    jsonio::ObjectBinder b(v, "ImageResolveSpec");
    BindTransport(b, o);
    b.Field("Image", &o->Image);
    return b.Finish();
  });
}

errors::Error Decode(std::string_view body, ImagePullSpec* out) {
  return DecodeWith(body, out, [](const jsonio::Value& v, ImagePullSpec* o) {
    jsonio::ObjectBinder b(v, "ImagePullSpec");
    BindTransport(b, o);
    b.Field("Image", &o->Image);
    b.Field("TargetPath", &o->TargetPath);
    b.Field("Layers", &o->Layers);
    return b.Finish();
  });
}

errors::Error Decode(std::string_view body, std::vector<DiskMountInfo>* out) {
  return DecodeWith(body, out, [](const jsonio::Value& v, std::vector<DiskMountInfo>* o) {
    return jsonio::Read(v, o, "[]DiskMountInfo");
  });
}

errors::Error Decode(std::string_view body, std::vector<std::string>* out) {
  return DecodeWith(body, out, [](const jsonio::Value& v, std::vector<std::string>* o) {
    return jsonio::Read(v, o, "[]string");
  });
}

errors::Error Decode(std::string_view body, NetConfigSpec* out) {
  return DecodeWith(body, out, [](const jsonio::Value& v, NetConfigSpec* o) {
    jsonio::ObjectBinder b(v, "NetConfigSpec");
    b.Field("DNSServers", &o->DNSServers);
    b.Field("DNSSearchDomains", &o->DNSSearchDomains);
    b.Field("IfaceMapping", &o->IfaceMapping);
    return b.Finish();
  });
}

errors::Error Decode(std::string_view body, ResolvedImageData* out) {
  return DecodeWith(body, out, [](const jsonio::Value& v, ResolvedImageData* o) {
    jsonio::ObjectBinder b(v, "ResolvedImageData");
    // Reads into a local list first, so a bad element leaves Layers unset rather than half filled.
    b.Custom("Layers", [o](const jsonio::Value& val) -> errors::Error {
      if (val.IsNull()) {
        o->Layers.reset();
        return {};
      }
      std::vector<Layer> layers;
      if (auto err = jsonio::Read(val, &layers, "ResolvedImageData.Layers")) return err;
      o->Layers = std::move(layers);
      return {};
    });
    b.Field("ID", &o->ID);
    b.Field("Config", &o->Config);
    return b.Finish();
  });
}

errors::Error Decode(std::string_view body, NetConfigResult* out) {
  return DecodeWith(body, out, [](const jsonio::Value& v, NetConfigResult* o) {
    jsonio::ObjectBinder b(v, "NetConfigResult");
    b.Field("IPCidr", &o->IPCidr);
    return b.Finish();
  });
}

// JSON readers of nested records.

errors::Error Read(const jsonio::Value& v, protocol::Layer* out, std::string_view) {
  // The binder uses a fixed record name; the caller's location argument is ignored, as in the two
  // readers below.
  jsonio::ObjectBinder b(v, "Layer");
  b.Field("Diff", &out->Diff);
  b.Field("Blob", &out->Blob);
  return b.Finish();
}

errors::Error Read(const jsonio::Value& v, protocol::DiskMountInfo* out, std::string_view) {
  jsonio::ObjectBinder b(v, "DiskMountInfo");
  b.Field("Device", &out->Device);
  b.Field("MountPath", &out->MountPath);
  // Perm travels as the plain number, not the symbolic text: 493 is 0755 and prints as
  // "-rwxr-xr-x". Bits are stored unmasked; ToMode does the filtering.
  b.Field("Perm", &out->Perm.bits);
  b.Field("MountFlags", &out->MountFlags);
  b.Field("FSType", &out->FSType);
  b.Field("MkfsOptions", &out->MkfsOptions);
  return b.Finish();
}

errors::Error Read(const jsonio::Value& v, protocol::IPConfig* out, std::string_view) {
  jsonio::ObjectBinder b(v, "IPConfig");
  b.Field("IPCidr", &out->IPCidr);
  b.Field("DefaultGateway", &out->DefaultGateway);
  // Accepts any integer without a range check. A Mode that is never set stays 0, which is
  // ModeDHCP.
  b.Field("Mode", &out->Mode);
  return b.Finish();
}

}  // namespace protocol
