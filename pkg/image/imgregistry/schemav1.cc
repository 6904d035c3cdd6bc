#include <cstdio>

#include "pkg/image/imgregistry/imagemgr.h"
#include "pkg/jsonio/writer.h"
#include "pkg/image/registryclient/digest.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/image/registryclient/resolver.h"
#include "pkg/jsonio/reader.h"
#include "pkg/kvlog/kvlog.h"

namespace imgregistry {

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const fsLayer& l) {
  strfmt::PrintFields(out, s, {{"BlobSum", l.BlobSum}});
}
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const history& h) {
  strfmt::PrintFields(out, s, {{"V1Compatibility", h.V1Compatibility}});
}
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const schemaV1Manifest& m) {
  strfmt::PrintFields(out, s, {{"FSLayers", m.FSLayers}, {"History", m.History}});
}

}  // namespace imgregistry

namespace jsonio {
errors::Error Read(const Value& v, imgregistry::fsLayer* out, std::string_view) {
  ObjectBinder b(v, "fsLayer");
  b.Field("blobSum", &out->BlobSum);
  return b.Finish();
}
errors::Error Read(const Value& v, imgregistry::history* out, std::string_view) {
  ObjectBinder b(v, "history");
  b.Field("v1Compatibility", &out->V1Compatibility);
  return b.Finish();
}
}  // namespace jsonio

namespace imgregistry {
namespace {

template <class T>
auto Optional(std::optional<T>* dst, const char* where) {
  return [dst, where](const jsonio::Value& v) -> errors::Error {
    if (v.IsNull()) {
      dst->reset();
      return {};
    }
    T val{};
    if (auto err = jsonio::Read(v, &val, where)) return err;
    *dst = std::move(val);
    return {};
  };
}

}  // namespace

errors::Error parseManifest(std::string_view body, schemaV1Manifest* out) {
  jsonio::Value v;
  if (auto err = jsonio::Parse(body, &v)) return err;
  jsonio::ObjectBinder b(v, "schemaV1Manifest");
  b.Field("fsLayers", &out->FSLayers);
  b.Field("history", &out->History);
  return b.Finish();
}

errors::Error parseHistory(std::string_view text, schemaV1History* out) {
  jsonio::Value v;
  if (auto err = jsonio::Parse(text, &v)) return err;
  jsonio::ObjectBinder b(v, "schemaV1History");
  b.Field("author", &out->Author);
  b.Custom("created", [out](const jsonio::Value& c) -> errors::Error {
    if (c.IsNull()) {
      out->Created = {};
      return {};
    }
    if (c.kind != jsonio::Value::Kind::String) return jsonio::TypeError(c, "time", "schemaV1History.created");
    return parseRFC3339(c.str, &out->Created);
  });
  b.Field("comment", &out->Comment);
  b.Custom("throwaway", Optional(&out->ThrowAway, "schemaV1History.throwaway"));
  b.Custom("Size", Optional(&out->Size, "schemaV1History.Size"));
  b.Custom("architecture", Optional(&out->Architecture, "schemaV1History.architecture"));
  b.Custom("os", Optional(&out->OS, "schemaV1History.os"));
  b.Field("config", &out->Config);
  return b.Finish();
}

namespace {

int Digits(std::string_view s, std::size_t pos, std::size_t n, bool* ok) {
  int v = 0;
  if (pos + n > s.size()) {
    *ok = false;
    return 0;
  }
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') *ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }


std::string Q(std::string_view s) {
  std::string out;
  jsonio::AppendQuoted(out, s);
  return out;
}

std::string Indent(int level) { return std::string(static_cast<std::size_t>(level) * 3, ' '); }

// Indented containers: values are already written for the level inside the container.
std::string Object(const std::vector<std::pair<std::string, std::string>>& members, int level) {
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += Indent(level + 1) + Q(members[i].first) + ": " + members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + Indent(level) + "}";
}

std::string Array(const std::vector<std::string>& items, int level) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += Indent(level + 1) + items[i];
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  return out + Indent(level) + "]";
}

std::string Texts(const std::vector<std::string>& v, int level) {
  std::vector<std::string> q;
  for (const auto& s : v) q.push_back(Q(s));
  return Array(q, level);
}

template <class M>
std::string EmptyObjects(const M& m, int level) {
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& [k, v] : m) members.emplace_back(k, "{}");
  (void)level;
  return Object(members, level);
}

std::string ConfigJSON(const oci::ImageConfig& c, int level) {
  std::vector<std::pair<std::string, std::string>> m;
  if (!c.User.empty()) m.emplace_back("User", Q(c.User));
  if (!c.ExposedPorts.empty()) m.emplace_back("ExposedPorts", EmptyObjects(c.ExposedPorts, level + 1));
  if (!c.Env.empty()) m.emplace_back("Env", Texts(c.Env, level + 1));
  if (!c.Entrypoint.empty()) m.emplace_back("Entrypoint", Texts(c.Entrypoint, level + 1));
  if (!c.Cmd.empty()) m.emplace_back("Cmd", Texts(c.Cmd, level + 1));
  if (!c.Volumes.empty()) m.emplace_back("Volumes", EmptyObjects(c.Volumes, level + 1));
  if (!c.WorkingDir.empty()) m.emplace_back("WorkingDir", Q(c.WorkingDir));
  if (!c.Labels.empty()) {
    std::vector<std::pair<std::string, std::string>> labels;
    for (const auto& [k, v] : c.Labels) labels.emplace_back(k, Q(v));
    m.emplace_back("Labels", Object(labels, level + 1));
  }
  if (!c.StopSignal.empty()) m.emplace_back("StopSignal", Q(c.StopSignal));
  if (c.ArgsEscaped) m.emplace_back("ArgsEscaped", "true");
  return Object(m, level);
}

}  // namespace

errors::Error parseRFC3339(std::string_view s, rfc3339Time* out) {
  bool ok = s.size() >= 20;
  rfc3339Time t;
  t.year = Digits(s, 0, 4, &ok);
  ok = ok && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s[16] == ':';
  t.month = Digits(s, 5, 2, &ok);
  t.day = Digits(s, 8, 2, &ok);
  t.hour = Digits(s, 11, 2, &ok);
  t.minute = Digits(s, 14, 2, &ok);
  t.second = Digits(s, 17, 2, &ok);
  std::size_t pos = 19;
  if (ok && pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        t.nanos = t.nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) ok = false;
    for (; digits < 9; ++digits) t.nanos *= 10;
  }
  if (ok && pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (ok && pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int h = Digits(s, pos + 1, 2, &ok), m = Digits(s, pos + 4, 2, &ok);
    ok = ok && h < 24 && m < 60;
    t.offsetMinutes = (s[pos] == '-' ? -1 : 1) * (h * 60 + m);
    pos += 6;
  } else {
    ok = false;
  }
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  ok = ok && pos == s.size() && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
       t.day <= days[t.month - 1] + (t.month == 2 && IsLeap(t.year) ? 1 : 0) && t.hour < 24 && t.minute < 60 &&
       t.second < 60;
  if (!ok) return errors::Errorf("parsing time %q as RFC 3339: invalid time", std::string(s));
  *out = t;
  return {};
}

std::string formatRFC3339(const rfc3339Time& t) {
  std::string out = strfmt::Format("%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  if (t.nanos) {
    std::string frac = strfmt::Format("%09d", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offsetMinutes == 0) return out + "Z";
  int off = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
  return out + strfmt::Format("%s%02d:%02d", t.offsetMinutes < 0 ? "-" : "+", off / 60, off % 60);
}

std::string schemaV1ImageMgr::marshalImage(const schema1Image& image) {
  std::vector<std::pair<std::string, std::string>> top;
  top.emplace_back("architecture", Q(""));
  top.emplace_back("os", Q(""));
  top.emplace_back("config", ConfigJSON(image.config, 1));
  std::string diffIDs = image.diffIDs ? Texts(*image.diffIDs, 2) : "null";
  top.emplace_back("rootfs", Object({{"type", Q("layers")}, {"diff_ids", diffIDs}}, 1));
  if (!image.history.empty()) {
    std::vector<std::string> entries;
    for (const auto& h : image.history) {
      std::vector<std::pair<std::string, std::string>> m;
      m.emplace_back("created", Q(formatRFC3339(h.created)));
      if (!h.author.empty()) m.emplace_back("author", Q(h.author));
      if (!h.comment.empty()) m.emplace_back("comment", Q(h.comment));
      entries.push_back(Object(m, 2));
    }
    top.emplace_back("history", Array(entries, 1));
  }
  return Object(top, 0);
}

std::pair<std::string, errors::Error> schemaV1ImageMgr::getImageID(const schema1Image& image) {
  return {registryclient::SHA256Digest(marshalImage(image)), {}};
}

std::pair<protocol::ResolvedImageData, errors::Error> schemaV1ImageMgr::getImageInfo(
    const Context& ctx, const std::string& name, const content::ResolverEx& resolver, const oci::Descriptor& desc,
    const registryclient::PlatformMatcher& matcher) {
  auto [fetcher, provider, err] = content::GetResolversFetcherAndProvider(ctx, name, resolver);
  if (err) return {{}, err};
  auto [body, ferr] = fetcher->ManifestData(ctx, {registryclient::kMediaTypeDockerSchema1Signed, registryclient::kMediaTypeDockerSchema1});
  if (!ferr && !desc.Digest.empty()) ferr = registryclient::VerifyManifestDigest(desc.Digest, body);
  if (ferr) {
    kvlog::Errorf("Image %s manifest desc %+v fetch failed. Err %v", name, desc, ferr);
    return {{}, ferr};
  }
  schemaV1Manifest manifest;
  if (auto perr = parseManifest(body, &manifest))
    return {{}, errors::Annotate(ErrUnsupportedImageFormat,
                                 strfmt::Format("Image manifest data could not be unmarshalled. Err %v", perr))};
  if (manifest.History.empty())
    return {{}, errors::Annotate(ErrUnsupportedImageFormat, "Invalid V1 image manifest format. Manifest history empty")};
  if (manifest.History.size() != manifest.FSLayers.size())
    return {{}, errors::Annotate(ErrUnsupportedImageFormat, "Length of history not equal to number of layers")};
  kvlog::Debugf("Image %s v1 manifest data %+v", name, manifest);
  auto historyError = [](const errors::Error& e) {
    return errors::Annotate(ErrUnsupportedImageFormat,
                            strfmt::Format("Image manifest V1Compatibility could not be unmarshalled. Err %v", e));
  };
  schemaV1History newest;
  if (auto herr = parseHistory(manifest.History[0].V1Compatibility, &newest)) return {{}, historyError(herr)};
  schema1Image image;
  image.config = newest.Config;
  std::vector<content::LayerResolver> resolvers;
  for (std::size_t j = manifest.History.size(); j-- > 0;) {
    schemaV1History h;
    if (auto herr = parseHistory(manifest.History[j].V1Compatibility, &h)) return {{}, historyError(herr)};
    if (h.Architecture && h.OS && !matcher.Match(oci::Platform{*h.Architecture, *h.OS, "", {}, ""})) continue;
    if (h.ThrowAway ? *h.ThrowAway : (h.Size && *h.Size == 0)) continue;
    const std::string& blobSum = manifest.FSLayers[j].BlobSum;
    if (auto verr = registryclient::ValidateDigest(blobSum)) return {{}, errors::Errorf("layer blobSum: %w", verr)};
    image.history.push_back({h.Created, h.Author, h.Comment});
    if (!image.diffIDs) image.diffIDs.emplace();
    image.diffIDs->push_back(blobSum);
    oci::Descriptor blob;
    blob.Digest = blobSum;
    blob.Size = -1;
    oci::Descriptor diff;
    diff.MediaType = content::kMediaTypeDockerLayer;
    diff.Digest = blobSum;
    diff.Size = h.Size ? *h.Size : -1;
    resolvers.push_back({blob, diff});
  }
  protocol::ResolvedImageData out;
  out.Config = newest.Config;
  out.Layers = content::ResolveLayers(ctx, name, resolvers, resolver);
  auto [id, iderr] = getImageID(image);
  out.ID = id;
  if (iderr) return {out, errors::Annotate(iderr, "Failed to marshal schema1 image")};
  return {out, {}};
}

}  // namespace imgregistry
