// The merging reader: a loop over the tags of the input with one case per field number; fields
// the schema does not name are measured and dropped, or kept where the rules retain them.
#include <map>
#include <string>

#include "tools/protoc-gen-agent/emitters.h"

namespace agentgen {
namespace {

// Writes the C++ text of each record's Unmarshal. EmitReader lays down the tag loop and the
// switch, and hands each field to the map or the plain case emitter, both of which open with this
// text and must close its brace. The pieces are joined only by the local names they share in the
// output: iNdEx is the read position, preIndex the start of the current tag and postIndex the end
// of a length-delimited value. Renaming one in a single template breaks the others.
const char* const kCaseStart = R"code(
case $number$: {
  if (wireType != $wiretype$) {
    return errors::New("proto: wrong wireType = " + std::to_string(wireType) + " for field $member$");
  }
)code";

// The slots shared by the case templates. The map value type is left empty for other kinds, whose
// templates have no such slot.
Vars FieldVars(const Schema& s, const Field& f) {
  return {{"number", std::to_string(f.number)},
          {"wiretype", std::to_string(f.wireType)},
          {"member", f.member},
          {"elem", f.elem},
          {"suffix", s.suffix},
          {"mapvalue", f.kind == Kind::kMap ? MapValueType(f) : ""}};
}

// How a length-delimited value is stored: appended to a list, set as present, or assigned.
const char* LengthDelimitedStore(const Field& f) {
  // The text chosen here runs with iNdEx at the value's first byte and postIndex just past its
  // last, and leaves both unmoved. For a singular text or byte string, a later occurrence of the
  // field replaces the earlier one.
  switch (f.kind) {
    case Kind::kString:
      if (f.repeated)
        return R"code(
$member$.emplace_back(reinterpret_cast<const char*>(dAtA.data()) + iNdEx, postIndex - iNdEx);
)code";
      if (f.optional)
        return R"code(
$member$.emplace(reinterpret_cast<const char*>(dAtA.data()) + iNdEx, postIndex - iNdEx);
)code";
      return R"code(
$member$.assign(reinterpret_cast<const char*>(dAtA.data()) + iNdEx, postIndex - iNdEx);
)code";
    case Kind::kBytes:
      if (f.repeated)
        return R"code(
$member$.emplace_back(dAtA.begin() + iNdEx, dAtA.begin() + postIndex);
)code";
      if (f.optional)
        return R"code(
$member$.emplace(dAtA.begin() + iNdEx, dAtA.begin() + postIndex);
)code";
      return R"code(
$member$.assign(dAtA.begin() + iNdEx, dAtA.begin() + postIndex);
)code";
    // Records read themselves from a span cut to their own length, so a nested read ends at
    // postIndex.
    default:
      if (f.repeated)
        return R"code(
$member$.emplace_back();
if (auto err = $member$.back().Unmarshal(dAtA.subspan(iNdEx, postIndex - iNdEx))) return err;
)code";
      if (f.byValue)
        return R"code(
if (auto err = $member$.Unmarshal(dAtA.subspan(iNdEx, postIndex - iNdEx))) return err;
)code";
      // The record is created only when absent, so a field that arrives twice is merged into one
      // record instead of replacing it.
      return R"code(
if (!$member$) $member$ = std::make_unique<$elem$>();
if (auto err = $member$->Unmarshal(dAtA.subspan(iNdEx, postIndex - iNdEx))) return err;
)code";
  }
}

const char* VarintValue(Kind k) {
  switch (k) {
    case Kind::kBool:
      return "v != 0";
    // A negative int32 travels sign-extended to 64 bits. Keeping the low 32 restores it:
    // 0xfffffffffffffffe becomes 0xfffffffe, which is -2.
    case Kind::kInt32:
      return "static_cast<std::int32_t>(static_cast<std::uint32_t>(v))";
    case Kind::kUint32:
      return "static_cast<std::uint32_t>(v)";
    case Kind::kInt64:
      return "static_cast<std::int64_t>(v)";
    default:
      return "v";
  }
}

// The schema's wire type picks the template: 2 is length-delimited, 1 is eight fixed bytes, and
// what remains is read as a varint. The opening text has already refused input whose wire type
// differs, so each branch can assume its own encoding.
void EmitFieldCase(Printer& p, const Schema& s, const Field& f) {
  Vars vars = FieldVars(s, f);
  Emit(p, vars, kCaseStart);
  if (f.wireType == 2) {
    Emit(p, vars, R"code(
  std::size_t postIndex = 0;
  if (auto err = ::protoruntime::ReadLengthDelimited(dAtA, iNdEx, postIndex, wireErrors)) return err;
)code");
    // A list is reserved for all its elements when its first one arrives.
    if (f.repeated)
      Emit(p, vars, R"code(
  if ($member$.empty()) $member$.reserve(::protoruntime::CountFields(dAtA, preIndex, wire));
)code");
    {
      Nested body(p, 1);
      Emit(p, vars, LengthDelimitedStore(f));
    }
    // The store text does not advance the position; without this step the loop would take the
    // value's own bytes for the next tag.
    Emit(p, R"code(
  iNdEx = postIndex;
)code");
  } else if (f.wireType == 1) {
    // The eight bytes are the double's bit pattern, so they are reinterpreted, not converted as a
    // number.
    Emit(p, vars, R"code(
  std::uint64_t bits = 0;
  if (auto err = ::protoruntime::ReadFixed64(dAtA, iNdEx, bits)) return err;
  $member$ = std::bit_cast<double>(bits);
)code");
  } else {
    vars["value"] = VarintValue(f.kind);
    Emit(p, vars, R"code(
  std::uint64_t v = 0;
  if (auto err = ::protoruntime::ReadVarint(dAtA, iNdEx, v, errIntegerOverflow)) return err;
  $member$ = $value$;
)code");
  }
  Emit(p, R"code(
  break;
}
)code");
}

// These texts read from entry, not dAtA, so a value cannot run past its map entry. In the record
// case a fresh record is made every time: a second value field within one entry replaces the
// first, unlike a singular record field, which merges.
const char* MapValueRead(Kind valueKind) {
  switch (valueKind) {
    case Kind::kBool:
      return R"code(
std::uint64_t v = 0;
if (auto err = ::protoruntime::ReadVarint(entry, iNdEx, v, errIntegerOverflow)) return err;
mapvalue = v != 0;
)code";
    case Kind::kString:
      return R"code(
std::size_t end = 0;
if (auto err = ::protoruntime::ReadLengthDelimited(entry, iNdEx, end, wireErrors)) return err;
mapvalue.assign(reinterpret_cast<const char*>(entry.data()) + iNdEx, end - iNdEx);
iNdEx = end;
)code";
    default:
      return R"code(
std::size_t end = 0;
if (auto err = ::protoruntime::ReadLengthDelimited(entry, iNdEx, end, wireErrors)) return err;
mapvalue = std::make_unique<$elem$>();
if (auto err = mapvalue->Unmarshal(entry.subspan(iNdEx, end - iNdEx))) return err;
iNdEx = end;
)code";
  }
}

// An entry is read within its own length, its key and value told by field number alone (whatever
// wire type their tags state); other fields are measured and dropped. A later entry with an equal
// key replaces the earlier value.
void EmitMapCase(Printer& p, const Schema& s, const Field& f) {
  const Vars vars = FieldVars(s, f);
  Emit(p, vars, kCaseStart);
  // The entry span starts where dAtA starts and only its end is cut, so iNdEx is valid in both.
  // Key and value begin empty: an entry without a key is stored under the empty text, and one
  // without a record value stores a null pointer.
  Emit(p, vars, R"code(
  std::size_t postIndex = 0;
  if (auto err = ::protoruntime::ReadLengthDelimited(dAtA, iNdEx, postIndex, wireErrors)) return err;
  const auto entry = dAtA.first(postIndex);
  std::string mapkey;
  $mapvalue$ mapvalue{};
  while (iNdEx < postIndex) {
    const std::size_t fieldStart = iNdEx;
    std::uint64_t entryTag = 0;
    if (auto err = ::protoruntime::ReadVarint(entry, iNdEx, entryTag, errIntegerOverflow)) return err;
    const auto entryField = static_cast<std::int32_t>(static_cast<std::uint32_t>(entryTag >> 3));
    if (entryField == 1) {
      std::size_t end = 0;
      if (auto err = ::protoruntime::ReadLengthDelimited(entry, iNdEx, end, wireErrors)) return err;
      mapkey.assign(reinterpret_cast<const char*>(entry.data()) + iNdEx, end - iNdEx);
      iNdEx = end;
    } else if (entryField == 2) {
)code");
  {
    Nested value(p, 3);
    Emit(p, vars, MapValueRead(f.valueKind));
  }
  // Skipping restarts at fieldStart because the skip routine expects the tag and counts it. With a
  // one-byte tag at 10 and a one-byte varint after it, skippy is 2 and reading resumes at 12.
  Emit(p, vars, R"code(
    } else {
      auto [skippy, err] = skip$suffix$(entry.subspan(fieldStart));
      if (err) return err;
      if (skippy < 0) return errNegativeLength;
      if (static_cast<std::uint64_t>(skippy) > postIndex - fieldStart) return errors::ErrUnexpectedEOF;
      iNdEx = fieldStart + static_cast<std::size_t>(skippy);
    }
  }
  $member$.insert_or_assign(std::move(mapkey), std::move(mapvalue));
  break;
}
)code");
}

}  // namespace

// The emitted function never clears the record first, so input is merged into what is there, and
// an error leaves the fields read so far in place. A field number is cut to 32 bits and taken as
// signed, so zero and values that turn negative are refused before the switch.
void EmitReader(Printer& p, const Schema& s, const Record& r) {
  const Vars vars = {{"name", r.name}, {"suffix", s.suffix}};
  Emit(p, vars, R"code(
errors::Error $name$::Unmarshal(std::span<const std::uint8_t> dAtA) {
  const std::size_t l = dAtA.size();
  std::size_t iNdEx = 0;
  while (iNdEx < l) {
    const std::size_t preIndex = iNdEx;
    std::uint64_t wire = 0;
    if (auto err = ::protoruntime::ReadVarint(dAtA, iNdEx, wire, errIntegerOverflow)) return err;
    const auto fieldNum = static_cast<std::int32_t>(static_cast<std::uint32_t>(wire >> 3));
    const int wireType = static_cast<int>(wire & 0x7);
    if (wireType == 4) return errors::New("proto: $name$: wiretype end group for non-group");
    if (fieldNum <= 0) {
      return errors::New("proto: $name$: illegal tag " + std::to_string(fieldNum) + " (wire type " +
                         std::to_string(wireType) + ")");
    }
    switch (fieldNum) {
)code");
  {
    Nested cases(p, 3);
    for (const Field& f : r.fields) {
      if (f.kind == Kind::kMap) {
        EmitMapCase(p, s, f);
      } else {
        EmitFieldCase(p, s, f);
      }
    }
  }
  // Unnamed fields are measured from preIndex, tag included, and the result is checked against the
  // bytes left before the position moves.
  Emit(p, vars, R"code(
      default: {
        auto [skippy, err] = skip$suffix$(dAtA.subspan(preIndex));
        if (err) return err;
        if (skippy < 0) return errNegativeLength;
        if (static_cast<std::uint64_t>(skippy) > l - preIndex) return errors::ErrUnexpectedEOF;
        iNdEx = preIndex + static_cast<std::size_t>(skippy);
)code");
  // The copy has to follow the move of iNdEx, because the range from preIndex to iNdEx is then the
  // whole field, tag and value.
  if (s.rules.retainUnknown)
    Emit(p, R"code(
        XXX_unrecognized.insert(XXX_unrecognized.end(), dAtA.begin() + preIndex, dAtA.begin() + iNdEx);
)code");
  Emit(p, R"code(
        break;
      }
    }
  }
  return {};
}

)code");
}

}  // namespace agentgen
