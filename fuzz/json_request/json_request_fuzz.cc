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

// What a parsed document says, taken out of the parser's view of the text.
struct Node {
  jsonio::Value::Kind kind = jsonio::Value::Kind::Null;
  bool b = false;
  bool negative = false;  // integers: the sign, and the magnitude's bits in u
  std::uint64_t u = 0;
  std::string text;  // a string's text, a float's literal
  // Items, or members in order: a pair of Node could not be named here, where Node is incomplete.
  std::vector<std::string> keys;
  std::vector<Node> children;
};

Node Take(const jsonio::Value& v) {
  using K = jsonio::Value::Kind;
  Node n;
  n.kind = v.kind();
  switch (n.kind) {
    case K::Null: break;
    case K::Bool: n.b = v.Bool(); break;
    // "-0" reads as a signed zero, its written form "0" as an unsigned one: integers by value.
    case K::Int:
      n.negative = v.Int() < 0;
      n.u = static_cast<std::uint64_t>(v.Int());
      n.kind = n.negative ? K::Int : K::Uint;
      break;
    case K::Uint: n.u = v.Uint(); break;
    case K::Float: n.text = std::string(v.Literal()); break;
    case K::String: n.text = v.Str(); break;
    case K::Array:
      (void)v.ForEachItem([&](const jsonio::Value& item) {
        n.children.push_back(Take(item));
        return errors::Error();
      });
      break;
    case K::Object:
      (void)v.ForEachMember([&](std::string_view key, const jsonio::Value& val) {
        n.keys.emplace_back(key);
        n.children.push_back(Take(val));
        return errors::Error();
      });
      break;
  }
  return n;
}

void Write(jsonio::Writer& w, const Node& n) {
  using K = jsonio::Value::Kind;
  switch (n.kind) {
    case K::Null: w.Null(); break;
    case K::Bool: w.Bool(n.b); break;
    case K::Int: w.Int(static_cast<std::int64_t>(n.u)); break;
    case K::Uint: w.Uint(n.u); break;
    case K::Float: w.Raw(n.text); break;  // the literal as written
    case K::String: w.String(n.text); break;
    case K::Array:
      w.BeginArray();
      for (const auto& c : n.children) Write(w, c);
      w.EndArray();
      break;
    case K::Object:
      w.BeginObject();
      for (std::size_t k = 0; k < n.children.size(); ++k) {
        w.Key(n.keys[k]);
        Write(w, n.children[k]);
      }
      w.EndObject();
      break;
  }
}

bool Same(const Node& a, const Node& b) {
  if (a.kind != b.kind || a.b != b.b || a.u != b.u || a.text != b.text || a.keys != b.keys ||
      a.children.size() != b.children.size())
    return false;
  for (std::size_t k = 0; k < a.children.size(); ++k)
    if (!Same(a.children[k], b.children[k])) return false;
  return true;
}

void CheckTree(std::string_view text) {
  jsonio::Value v;
  if (jsonio::Parse(text, &v)) return;
  const Node first = Take(v);
  jsonio::Writer w;
  Write(w, first);
  jsonio::Value again;
  auto err = jsonio::Parse(w.str(), &again);
  fuzz::Check(!err, "written document does not parse: " + err.Text() + " in " + w.str());
  fuzz::Check(Same(first, Take(again)), "parse-write-parse changed the document: " + w.str());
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
