// The exact size and the backward writer: fields are written from the last to the first, each
// value before its length and tag, so that no length has to be known in advance.
#include <map>
#include <string>

#include "tools/protoc-gen-agent/emitters.h"

namespace agentgen {
namespace {

using Vars = std::map<std::string, std::string>;

Vars FieldVars(const Schema& s, const Field& f, const std::string& v) {
  return {{"v", v},
          {"t", std::to_string(f.tag.size())},
          {"suffix", s.suffix},
          {"member", f.member},
          {"varint", VarintOf(f.kind, v)}};
}

void EmitValueSize(Printer& p, const Schema& s, const Field& f, const std::string& v) {
  const Vars vars = FieldVars(s, f, v);
  switch (f.kind) {
    case Kind::kString:
    case Kind::kBytes:
      p.Print(vars, "    l = $v$.size();\n    n += $t$ + sov$suffix$(l) + l;\n");
      break;
    case Kind::kMessage:
      p.Print(vars, "    l = $v$.Size();\n    n += $t$ + sov$suffix$(l) + l;\n");
      break;
    case Kind::kBool:
      p.Print(vars, "    n += $t$ + 1;\n");
      break;
    case Kind::kDouble:
      p.Print(vars, "    n += $t$ + 8;\n");
      break;
    default:
      p.Print(vars, "    n += $t$ + sov$suffix$($varint$);\n");
  }
}

// Map entries: the key (field 1) always; a text or truth value (field 2) always, a record value
// only when present.
void EmitMapSize(Printer& p, const Schema& s, const Field& f) {
  const Vars vars = FieldVars(s, f, "v");
  p.Print(vars,
          "  for (const auto& [k, v] : $member$) {\n"
          "    std::size_t e = 1 + sov$suffix$(k.size()) + k.size();\n");
  switch (f.valueKind) {
    case Kind::kBool:
      p.Print("    e += 2;\n");
      break;
    case Kind::kString:
      p.Print(vars, "    e += 1 + sov$suffix$(v.size()) + v.size();\n");
      break;
    default:
      p.Print(vars,
              "    if (v) {\n"
              "      std::size_t s = v->Size();\n"
              "      e += 1 + sov$suffix$(s) + s;\n"
              "    }\n");
  }
  p.Print(vars,
          "    n += $t$ + sov$suffix$(e) + e;\n"
          "  }\n");
}

// The tag, last byte first.
void EmitTag(Printer& p, const Field& f) {
  p.Print("    if (i < $t$) ::protoruntime::BufferTooSmall();\n", "t", std::to_string(f.tag.size()));
  for (std::size_t k = f.tag.size(); k-- > 0;) p.Print("    dAtA[--i] = $byte$;\n", "byte", Hex(f.tag[k]));
}

void EmitValueWrite(Printer& p, const Schema& s, const Field& f, const std::string& v) {
  const Vars vars = FieldVars(s, f, v);
  switch (f.kind) {
    case Kind::kString:
    case Kind::kBytes:
      p.Print(vars,
              "    l = $v$.size();\n"
              "    if (i < l) ::protoruntime::BufferTooSmall();\n"
              "    i -= l;\n"
              "    ::protoruntime::CopyBytes(dAtA.data() + i, $v$.data(), l);\n"
              "    i = encodeVarint$suffix$(dAtA, i, l);\n");
      break;
    case Kind::kMessage:
      p.Print(vars,
              "    {\n"
              "      auto [size, err] = $v$.MarshalToSizedBuffer(dAtA.first(i));\n"
              "      if (err) return {0, err};\n"
              "      i -= size;\n"
              "      i = encodeVarint$suffix$(dAtA, i, size);\n"
              "    }\n");
      break;
    case Kind::kBool:
      p.Print(vars,
              "    if (i < 1) ::protoruntime::BufferTooSmall();\n"
              "    dAtA[--i] = $v$ ? 1 : 0;\n");
      break;
    case Kind::kDouble:
      p.Print(vars,
              "    if (i < 8) ::protoruntime::BufferTooSmall();\n"
              "    i -= 8;\n"
              "    ::protoruntime::PutFixed64(dAtA.data(), i, std::bit_cast<std::uint64_t>($v$));\n");
      break;
    default:
      p.Print(vars, "    i = encodeVarint$suffix$(dAtA, i, $varint$);\n");
  }
  EmitTag(p, f);
}

void EmitMapWrite(Printer& p, const Schema& s, const Field& f) {
  Vars vars = FieldVars(s, f, "v");
  // A sorted map is walked from its last key, so that the entries come out in ascending order.
  vars["begin"] = s.rules.sortedMaps ? "rbegin" : "begin";
  vars["end"] = s.rules.sortedMaps ? "rend" : "end";
  p.Print(vars,
          "  for (auto it = $member$.$begin$(); it != $member$.$end$(); ++it) {\n"
          "    const auto& k = it->first;\n"
          "    const auto& v = it->second;\n"
          "    const std::size_t entryEnd = i;\n");
  switch (f.valueKind) {
    case Kind::kBool:
      p.Print(
          "    if (i < 2) ::protoruntime::BufferTooSmall();\n"
          "    dAtA[--i] = v ? 1 : 0;\n"
          "    dAtA[--i] = 0x10;\n");
      break;
    case Kind::kString:
      p.Print(vars,
              "    if (i < v.size()) ::protoruntime::BufferTooSmall();\n"
              "    i -= v.size();\n"
              "    ::protoruntime::CopyBytes(dAtA.data() + i, v.data(), v.size());\n"
              "    i = encodeVarint$suffix$(dAtA, i, v.size());\n"
              "    if (i < 1) ::protoruntime::BufferTooSmall();\n"
              "    dAtA[--i] = 0x12;\n");
      break;
    default:
      p.Print(vars,
              "    if (v) {\n"
              "      auto [size, err] = v->MarshalToSizedBuffer(dAtA.first(i));\n"
              "      if (err) return {0, err};\n"
              "      i -= size;\n"
              "      i = encodeVarint$suffix$(dAtA, i, size);\n"
              "      if (i < 1) ::protoruntime::BufferTooSmall();\n"
              "      dAtA[--i] = 0x12;\n"
              "    }\n");
  }
  p.Print(vars,
          "    if (i < k.size()) ::protoruntime::BufferTooSmall();\n"
          "    i -= k.size();\n"
          "    ::protoruntime::CopyBytes(dAtA.data() + i, k.data(), k.size());\n"
          "    i = encodeVarint$suffix$(dAtA, i, k.size());\n"
          "    if (i < 1) ::protoruntime::BufferTooSmall();\n"
          "    dAtA[--i] = 0x0a;\n"
          "    i = encodeVarint$suffix$(dAtA, i, entryEnd - i);\n");
  EmitTag(p, f);
  p.Print("  }\n");
}

}  // namespace

void EmitEach(Printer& p, const Field& f, bool backwards, const std::function<void(const std::string& v)>& body) {
  if (f.repeated && backwards) {
    p.Print("  for (auto it = $m$.rbegin(); it != $m$.rend(); ++it) {\n", "m", f.member);
    body("(*it)");
  } else if (f.repeated) {
    p.Print("  for (const auto& e : $m$) {\n", "m", f.member);
    body("e");
  } else if (f.byValue) {
    p.Print("  {\n");
    body(ValueExpr(f));
  } else {
    p.Print("  if ($present$) {\n", "present", PresentExpr(f));
    body(ValueExpr(f));
  }
  p.Print("  }\n");
}

void EmitSize(Printer& p, const Schema& s, const Record& r) {
  p.Print(
      "std::size_t $name$::Size() const {\n"
      "  std::size_t n = 0;\n",
      "name", r.name);
  if (!r.fields.empty()) p.Print("  [[maybe_unused]] std::size_t l;\n");
  for (const Field& f : r.fields) {
    if (f.kind == Kind::kMap) {
      EmitMapSize(p, s, f);
    } else {
      EmitEach(p, f, false, [&](const std::string& v) { EmitValueSize(p, s, f, v); });
    }
  }
  if (s.rules.retainUnknown) p.Print("  n += XXX_unrecognized.size();\n");
  p.Print(
      "  return n;\n"
      "}\n\n");
}

void EmitWriters(Printer& p, const Schema& s, const Record& r) {
  p.Print(
      "errors::Result<::protoruntime::Bytes> $name$::Marshal() const {\n"
      "  ::protoruntime::Bytes dAtA(Size());\n"
      "  auto [size, err] = MarshalToSizedBuffer(dAtA);\n"
      "  if (err) return {{}, err};\n"
      "  dAtA.erase(dAtA.begin(), dAtA.end() - static_cast<std::ptrdiff_t>(size));\n"
      "  return {std::move(dAtA), {}};\n"
      "}\n\n"
      "errors::Result<std::size_t> $name$::MarshalTo(std::span<std::uint8_t> dAtA) const {\n"
      "  std::size_t size = Size();\n"
      "  if (dAtA.size() < size) ::protoruntime::BufferTooSmall();\n"
      "  return MarshalToSizedBuffer(dAtA.first(size));\n"
      "}\n\n"
      "errors::Result<std::size_t> $name$::MarshalToSizedBuffer(std::span<std::uint8_t> dAtA) const {\n"
      "  std::size_t i = dAtA.size();\n",
      "name", r.name);
  if (!r.fields.empty()) p.Print("  [[maybe_unused]] std::size_t l;\n");
  if (s.rules.retainUnknown) {
    p.Print(
        "  if (!XXX_unrecognized.empty()) {\n"
        "    if (i < XXX_unrecognized.size()) ::protoruntime::BufferTooSmall();\n"
        "    i -= XXX_unrecognized.size();\n"
        "    std::memcpy(dAtA.data() + i, XXX_unrecognized.data(), XXX_unrecognized.size());\n"
        "  }\n");
  }
  for (auto it = r.fields.rbegin(); it != r.fields.rend(); ++it) {
    const Field& f = *it;
    if (f.kind == Kind::kMap) {
      EmitMapWrite(p, s, f);
    } else {
      EmitEach(p, f, true, [&](const std::string& v) { EmitValueWrite(p, s, f, v); });
    }
  }
  p.Print(
      "  return {dAtA.size() - i, {}};\n"
      "}\n\n");
}

}  // namespace agentgen
