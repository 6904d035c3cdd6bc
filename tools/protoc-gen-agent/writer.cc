// The exact size and the backward writer: fields are written from the last to the first, each
// value before its length and tag, so that no length has to be known in advance.
#include <map>
#include <string>

#include "tools/protoc-gen-agent/emitters.h"

namespace agentgen {
namespace {

// The substitutions shared by the size and write templates. $t$ is the number of tag bytes, which
// is more than one for high field numbers, and $v$ is the expression that EmitEach chose for the
// value.
Vars FieldVars(const Schema& s, const Field& f, const std::string& v) {
  return {{"v", v},
          {"t", std::to_string(f.tag.size())},
          {"suffix", s.suffix},
          {"member", f.member},
          {"varint", VarintOf(f.kind, v)}};
}

// Each size must agree byte for byte with what ValueWrite and EmitTag write, because Marshal
// allocates exactly Size() bytes. A text of 5 bytes under a one-byte tag counts 1 + 1 + 5 = 7.
const char* ValueSize(Kind k) {
  switch (k) {
    case Kind::kString:
    case Kind::kBytes:
      return R"code(
l = $v$.size();
n += $t$ + sov$suffix$(l) + l;
)code";
    case Kind::kMessage:
      return R"code(
l = $v$.Size();
n += $t$ + sov$suffix$(l) + l;
)code";
    case Kind::kBool:
      return "n += $t$ + 1;\n";
    case Kind::kDouble:
      return "n += $t$ + 8;\n";
    default:
      return "n += $t$ + sov$suffix$($varint$);\n";
  }
}

// Map entries: the key (field 1) always; a text or truth value (field 2) always, a record value
// only when present.
const char* MapValueSize(Kind valueKind) {
  // Adds to e, the length of the entry's body, and not to n. A truth value takes 2 bytes, one for
  // its key and one for itself.
  switch (valueKind) {
    case Kind::kBool:
      return "e += 2;\n";
    case Kind::kString:
      return "e += 1 + sov$suffix$(v.size()) + v.size();\n";
    default:
      return R"code(
if (v) {
  std::size_t s = v->Size();
  e += 1 + sov$suffix$(s) + s;
}
)code";
  }
}

// The entry is a small record with a length of its own. For key "ab" and text "xyz", e is (1 + 1 +
// 2) + (1 + 1 + 3) = 9, and with a one-byte tag n grows by 1 + 1 + 9 = 11.
void EmitMapSize(Printer& p, const Schema& s, const Field& f) {
  const Vars vars = FieldVars(s, f, "v");
  Emit(p, vars, R"code(
for (const auto& [k, v] : $member$) {
  std::size_t e = 1 + sov$suffix$(k.size()) + k.size();
)code");
  {
    Nested value(p, 1);
    Emit(p, vars, MapValueSize(f.valueKind));
  }
  Emit(p, vars, R"code(
  n += $t$ + sov$suffix$(e) + e;
}
)code");
}

// The tag, last byte first.
void EmitTag(Printer& p, const Field& f) {
  // One check covers all the tag's bytes, so the writes below need none of their own.
  Emit(p, {{"t", std::to_string(f.tag.size())}}, "if (i < $t$) ::protoruntime::BufferTooSmall();\n");
  // The index is unsigned, so it is compared before being decremented; the loop ends after byte 0
  // and an empty tag emits no writes.
  for (std::size_t k = f.tag.size(); k-- > 0;) {
    Emit(p, {{"byte", Hex(f.tag[k])}}, "dAtA[--i] = $byte$;\n");
  }
}

// In the emitted code i is the position of the first byte already written; everything from i to
// the end is finished. Each template moves i down past the value and then past its length, if it
// has one, and leaves the tag to EmitTag.
const char* ValueWrite(Kind k) {
  switch (k) {
    case Kind::kString:
    case Kind::kBytes:
      return R"code(
l = $v$.size();
if (i < l) ::protoruntime::BufferTooSmall();
i -= l;
::protoruntime::CopyBytes(dAtA.data() + i, $v$.data(), l);
i = encodeVarint$suffix$(dAtA, i, l);
)code";
    // The nested record gets only the free front part of the buffer and fills it from the back, so
    // its bytes end right where the finished ones begin. Its returned size then serves as the
    // length, with no call to Size().
    case Kind::kMessage:
      return R"code(
{
  auto [size, err] = $v$.MarshalToSizedBuffer(dAtA.first(i));
  if (err) return {0, err};
  i -= size;
  i = encodeVarint$suffix$(dAtA, i, size);
}
)code";
    case Kind::kBool:
      return R"code(
if (i < 1) ::protoruntime::BufferTooSmall();
dAtA[--i] = $v$ ? 1 : 0;
)code";
    case Kind::kDouble:
      return R"code(
if (i < 8) ::protoruntime::BufferTooSmall();
i -= 8;
::protoruntime::PutFixed64(dAtA.data(), i, std::bit_cast<std::uint64_t>($v$));
)code";
    default:
      return "i = encodeVarint$suffix$(dAtA, i, $varint$);\n";
  }
}

// A map entry's string, $str$, under the key byte $key$.
constexpr const char* kStringEntryWrite = R"code(
if (i < $str$.size()) ::protoruntime::BufferTooSmall();
i -= $str$.size();
::protoruntime::CopyBytes(dAtA.data() + i, $str$.data(), $str$.size());
i = encodeVarint$suffix$(dAtA, i, $str$.size());
if (i < 1) ::protoruntime::BufferTooSmall();
dAtA[--i] = $key$;
)code";

// An entry's value, written before its key; a record value only when present.
const char* MapValueWrite(Kind valueKind) {
  switch (valueKind) {
    // The value byte goes in before its key byte 0x10, so a reader meets them the other way round.
    case Kind::kBool:
      return R"code(
if (i < 2) ::protoruntime::BufferTooSmall();
dAtA[--i] = v ? 1 : 0;
dAtA[--i] = 0x10;
)code";
    case Kind::kString:
      return kStringEntryWrite;
    default:
      return R"code(
if (v) {
  auto [size, err] = v->MarshalToSizedBuffer(dAtA.first(i));
  if (err) return {0, err};
  i -= size;
  i = encodeVarint$suffix$(dAtA, i, size);
  if (i < 1) ::protoruntime::BufferTooSmall();
  dAtA[--i] = 0x12;
}
)code";
  }
}

void EmitMapWrite(Printer& p, const Schema& s, const Field& f) {
  Vars vars = FieldVars(s, f, "v");
  // A sorted map is walked from its last key, so that the entries come out in ascending order.
  vars["begin"] = s.rules.sortedMaps ? "rbegin" : "begin";
  vars["end"] = s.rules.sortedMaps ? "rend" : "end";
  Emit(p, vars, R"code(
for (auto it = $member$.$begin$(); it != $member$.$end$(); ++it) {
  const auto& k = it->first;
  const auto& v = it->second;
  const std::size_t entryEnd = i;
)code");
  {
    Nested entry(p, 1);
    vars["str"] = "v";
    vars["key"] = "0x12";
    // The value goes in first, so the key precedes it in the output. str and key are then set
    // again for the key; the templates for truth and record values use neither.
    Emit(p, vars, MapValueWrite(f.valueKind));
    vars["str"] = "k";
    vars["key"] = "0x0a";
    Emit(p, vars, kStringEntryWrite);
    // The distance covered since entryEnd is the entry's length: if i went from 100 to 91, the
    // length written is 9.
    Emit(p, vars, "i = encodeVarint$suffix$(dAtA, i, entryEnd - i);\n");
    EmitTag(p, f);
  }
  Emit(p, "}\n");
}

}  // namespace

// Size, writer and compact text all take their loops and presence tests from here, so they agree
// on which values count. The body receives the expression that names the value inside the emitted
// block.
void EmitEach(Printer& p, const Field& f, bool backwards, const std::function<void(const std::string& v)>& body) {
  const Vars vars = {{"m", f.member}, {"present", PresentExpr(f)}};
  std::string v;
  // Only lists depend on the direction: writing the last element first leaves the elements in list
  // order in the output.
  if (f.repeated && backwards) {
    Emit(p, vars, "for (auto it = $m$.rbegin(); it != $m$.rend(); ++it) {\n");
    v = "(*it)";
  } else if (f.repeated) {
    Emit(p, vars, "for (const auto& e : $m$) {\n");
    // No presence test: a member held by value is counted and written even when empty. The bare
    // block gives the closing brace below its partner.
    v = "e";
  } else if (f.byValue) {
    Emit(p, "{\n");
    v = ValueExpr(f);
  } else {
    Emit(p, vars, "if ($present$) {\n");
    v = ValueExpr(f);
  }
  {
    Nested inside(p, 1);
    body(v);
  }
  Emit(p, "}\n");
}

void EmitSize(Printer& p, const Schema& s, const Record& r) {
  Emit(p, {{"name", r.name}}, R"code(
std::size_t $name$::Size() const {
  std::size_t n = 0;
)code");
  {
    Nested body(p, 1);
    // Only texts, bytes and records use l, so a record with numbers alone would otherwise draw an
    // unused-variable warning.
    if (!r.fields.empty()) Emit(p, "[[maybe_unused]] std::size_t l;\n");
    for (const Field& f : r.fields) {
      if (f.kind == Kind::kMap) {
        EmitMapSize(p, s, f);
      } else {
        EmitEach(p, f, false, [&](const std::string& v) { Emit(p, FieldVars(s, f, v), ValueSize(f.kind)); });
      }
    }
    // No tag or length is added, since the kept bytes are written back just as they are.
    if (s.rules.retainUnknown) Emit(p, "n += XXX_unrecognized.size();\n");
  }
  Emit(p, R"code(
  return n;
}

)code");
}

// MarshalToSizedBuffer aligns its output to the end of the span and returns the number of bytes
// used. Marshal therefore erases any unused front part, and MarshalTo first cuts the span to the
// exact size, so that the output starts at the caller's first byte.
void EmitWriters(Printer& p, const Schema& s, const Record& r) {
  Emit(p, {{"name", r.name}}, R"code(
errors::Result<::protoruntime::Bytes> $name$::Marshal() const {
  ::protoruntime::Bytes dAtA(Size());
  auto [size, err] = MarshalToSizedBuffer(dAtA);
  if (err) return {{}, err};
  dAtA.erase(dAtA.begin(), dAtA.end() - static_cast<std::ptrdiff_t>(size));
  return {std::move(dAtA), {}};
}

errors::Result<std::size_t> $name$::MarshalTo(std::span<std::uint8_t> dAtA) const {
  std::size_t size = Size();
  if (dAtA.size() < size) ::protoruntime::BufferTooSmall();
  return MarshalToSizedBuffer(dAtA.first(size));
}

errors::Result<std::size_t> $name$::MarshalToSizedBuffer(std::span<std::uint8_t> dAtA) const {
  std::size_t i = dAtA.size();
)code");
  {
    Nested body(p, 1);
    if (!r.fields.empty()) Emit(p, "[[maybe_unused]] std::size_t l;\n");
    // Written first, and so placed after all named fields in the output.
    if (s.rules.retainUnknown) {
      Emit(p, R"code(
if (!XXX_unrecognized.empty()) {
  if (i < XXX_unrecognized.size()) ::protoruntime::BufferTooSmall();
  i -= XXX_unrecognized.size();
  std::memcpy(dAtA.data() + i, XXX_unrecognized.data(), XXX_unrecognized.size());
}
)code");
    }
    // Walking the fields from the last puts them in the output in the order of r.fields.
    for (auto it = r.fields.rbegin(); it != r.fields.rend(); ++it) {
      const Field& f = *it;
      if (f.kind == Kind::kMap) {
        EmitMapWrite(p, s, f);
      } else {
        // The value comes before the tag here for the same reason: the tag has to end up in front
        // of it.
        EmitEach(p, f, true, [&](const std::string& v) {
          Emit(p, FieldVars(s, f, v), ValueWrite(f.kind));
          EmitTag(p, f);
        });
      }
    }
  }
  // With a span of 16 bytes and i at 5, the result is 11 bytes written.
  Emit(p, R"code(
  return {dAtA.size() - i, {}};
}

)code");
}

}  // namespace agentgen
