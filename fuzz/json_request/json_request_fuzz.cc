// JSON request bodies and the answer records, through the public decoding API. Oracles: a parsed
// document written back and parsed again is the same tree; an answer record that decodes encodes
// to JSON that decodes to the same record; the layer and path lists of a request likewise.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check/check.h"
#include "pkg/image/protocol/protocol.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"

namespace {

void WriteValue(jsonio::Writer& w, const jsonio::Value& v) {
  using K = jsonio::Value::Kind;
  switch (v.kind) {
    case K::Null: w.Null(); break;
    case K::Bool: w.Bool(v.b); break;
    case K::Int: w.Int(v.i); break;
    case K::Uint: w.Uint(v.u); break;
    case K::Float: w.Raw(v.str); break;  // the literal as written
    case K::String: w.String(v.str); break;
    case K::Array:
      w.BeginArray();
      for (const auto& item : v.items) WriteValue(w, item);
      w.EndArray();
      break;
    case K::Object:
      w.BeginObject();
      for (const auto& m : v.members) {
        w.Key(m.first);
        WriteValue(w, m.second);
      }
      w.EndObject();
      break;
  }
}

// Integers by value: "-0" reads as a signed zero, its written form "0" as an unsigned one.
bool SameInteger(const jsonio::Value& a, const jsonio::Value& b) {
  using K = jsonio::Value::Kind;
  auto value = [](const jsonio::Value& v) -> std::pair<bool, std::uint64_t> {
    if (v.kind == K::Uint) return {false, v.u};
    return {v.i < 0, static_cast<std::uint64_t>(v.i)};
  };
  return value(a) == value(b);
}

bool Same(const jsonio::Value& a, const jsonio::Value& b) {
  using K = jsonio::Value::Kind;
  auto integer = [](const jsonio::Value& v) { return v.kind == K::Int || v.kind == K::Uint; };
  if (integer(a) && integer(b)) return SameInteger(a, b);
  if (a.kind != b.kind || a.b != b.b || a.str != b.str) return false;
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (std::size_t k = 0; k < a.items.size(); ++k)
    if (!Same(a.items[k], b.items[k])) return false;
  for (std::size_t k = 0; k < a.members.size(); ++k)
    if (a.members[k].first != b.members[k].first || !Same(a.members[k].second, b.members[k].second)) return false;
  return true;
}

void CheckTree(std::string_view text) {
  jsonio::Value v;
  if (jsonio::Parse(text, &v)) return;
  jsonio::Writer w;
  WriteValue(w, v);
  jsonio::Value again;
  auto err = jsonio::Parse(w.str(), &again);
  fuzz::Check(!err, "written document does not parse: " + err.Text() + " in " + w.str());
  fuzz::Check(Same(v, again), "parse-write-parse changed the document: " + w.str());
}

// Decode, encode, decode, encode: the two encodings agree.
template <class T, class Enc>
void CheckRecord(std::string_view text, Enc encode, const char* what) {
  T first;
  if (protocol::Decode(text, &first)) return;
  std::string once = encode(first);
  T second;
  auto err = protocol::Decode(once, &second);
  fuzz::Check(!err, std::string(what) + ": encoding does not decode: " + err.Text() + " in " + once);
  fuzz::Check(encode(second) == once, std::string(what) + ": decode-encode-decode changed it: " + once);
}

std::string EncodeLayers(const std::vector<protocol::Layer>& layers) {
  jsonio::Writer w;
  w.BeginObject();
  w.Key("Layers");
  w.BeginArray();
  for (const auto& l : layers) protocol::Write(w, l);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string EncodePaths(const std::vector<std::string>& paths) {
  jsonio::Writer w;
  w.BeginArray();
  for (const auto& p : paths) w.String(p);
  w.EndArray();
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  CheckTree(text);

  protocol::ImageResolveSpec resolve;
  if (!protocol::Decode(text, &resolve)) (void)strfmt::Format("%v %v", resolve.Image, resolve.ProxyConfig.has_value());
  protocol::ImagePullSpec pull;
  if (!protocol::Decode(text, &pull)) {
    (void)strfmt::Format("%v", pull.Layers);
    CheckRecord<protocol::ImagePullSpec>(text, [](const protocol::ImagePullSpec& s) { return EncodeLayers(s.Layers); },
                                         "pull layers");
  }
  std::vector<protocol::DiskMountInfo> disks;
  if (!protocol::Decode(text, &disks)) {
    for (const auto& d : disks) (void)strfmt::Format("%+v %s", d, d.Perm.String());
  }
  CheckRecord<std::vector<std::string>>(text, EncodePaths, "unmount paths");
  protocol::NetConfigSpec netcfg;
  if (!protocol::Decode(text, &netcfg)) (void)strfmt::Format("%+v", netcfg);
  CheckRecord<protocol::ResolvedImageData>(text, [](const protocol::ResolvedImageData& d) { return protocol::Encode(d); },
                                           "resolved image");
  CheckRecord<protocol::NetConfigResult>(text, [](const protocol::NetConfigResult& r) { return protocol::Encode(r); },
                                         "network result");
  return 0;
}
