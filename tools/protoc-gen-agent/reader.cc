// The merging reader: a loop over the tags of the input with one case per field number; fields
// the schema does not name are measured and dropped, or kept where the rules retain them.
#include <map>
#include <string>

#include "tools/protoc-gen-agent/emitters.h"

namespace agentgen {
namespace {

using Vars = std::map<std::string, std::string>;

const char* const kCaseStart =
    "      case $number$: {\n"
    "        if (wireType != $wiretype$) {\n"
    "          return errors::New(\"proto: wrong wireType = \" + std::to_string(wireType) + \" for field $member$\");\n"
    "        }\n";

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
  switch (f.kind) {
    case Kind::kString:
      if (f.repeated)
        return "        $member$.emplace_back(reinterpret_cast<const char*>(dAtA.data()) + iNdEx, postIndex - "
               "iNdEx);\n";
      if (f.optional)
        return "        $member$.emplace(reinterpret_cast<const char*>(dAtA.data()) + iNdEx, postIndex - iNdEx);\n";
      return "        $member$.assign(reinterpret_cast<const char*>(dAtA.data()) + iNdEx, postIndex - iNdEx);\n";
    case Kind::kBytes:
      if (f.repeated) return "        $member$.emplace_back(dAtA.begin() + iNdEx, dAtA.begin() + postIndex);\n";
      if (f.optional) return "        $member$.emplace(dAtA.begin() + iNdEx, dAtA.begin() + postIndex);\n";
      return "        $member$.assign(dAtA.begin() + iNdEx, dAtA.begin() + postIndex);\n";
    default:
      if (f.repeated) {
        return "        $member$.emplace_back();\n"
               "        if (auto err = $member$.back().Unmarshal(dAtA.subspan(iNdEx, postIndex - iNdEx))) return "
               "err;\n";
      }
      if (f.byValue)
        return "        if (auto err = $member$.Unmarshal(dAtA.subspan(iNdEx, postIndex - iNdEx))) return err;\n";
      return "        if (!$member$) $member$ = std::make_unique<$elem$>();\n"
             "        if (auto err = $member$->Unmarshal(dAtA.subspan(iNdEx, postIndex - iNdEx))) return err;\n";
  }
}

const char* VarintValue(Kind k) {
  switch (k) {
    case Kind::kBool:
      return "v != 0";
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

void EmitFieldCase(Printer& p, const Schema& s, const Field& f) {
  Vars vars = FieldVars(s, f);
  p.Print(vars, kCaseStart);
  if (f.wireType == 2) {
    p.Print(vars,
            "        std::size_t postIndex = 0;\n"
            "        if (auto err = ::protoruntime::ReadLengthDelimited(dAtA, iNdEx, postIndex, wireErrors)) return "
            "err;\n");
    // A list is reserved for all its elements when its first one arrives.
    if (f.repeated) {
      p.Print(vars,
              "        if ($member$.empty()) "
              "$member$.reserve(::protoruntime::CountFields(dAtA, preIndex, wire));\n");
    }
    p.Print(vars, LengthDelimitedStore(f));
    p.Print("        iNdEx = postIndex;\n");
  } else if (f.wireType == 1) {
    p.Print(vars,
            "        std::uint64_t bits = 0;\n"
            "        if (auto err = ::protoruntime::ReadFixed64(dAtA, iNdEx, bits)) return err;\n"
            "        $member$ = std::bit_cast<double>(bits);\n");
  } else {
    vars["value"] = VarintValue(f.kind);
    p.Print(vars,
            "        std::uint64_t v = 0;\n"
            "        if (auto err = ::protoruntime::ReadVarint(dAtA, iNdEx, v, errIntegerOverflow)) return err;\n"
            "        $member$ = $value$;\n");
  }
  p.Print(
      "        break;\n"
      "      }\n");
}

const char* MapValueRead(Kind valueKind) {
  switch (valueKind) {
    case Kind::kBool:
      return "            std::uint64_t v = 0;\n"
             "            if (auto err = ::protoruntime::ReadVarint(entry, iNdEx, v, errIntegerOverflow)) return err;\n"
             "            mapvalue = v != 0;\n";
    case Kind::kString:
      return "            std::size_t end = 0;\n"
             "            if (auto err = ::protoruntime::ReadLengthDelimited(entry, iNdEx, end, wireErrors)) return "
             "err;\n"
             "            mapvalue.assign(reinterpret_cast<const char*>(entry.data()) + iNdEx, end - iNdEx);\n"
             "            iNdEx = end;\n";
    default:
      return "            std::size_t end = 0;\n"
             "            if (auto err = ::protoruntime::ReadLengthDelimited(entry, iNdEx, end, wireErrors)) return "
             "err;\n"
             "            mapvalue = std::make_unique<$elem$>();\n"
             "            if (auto err = mapvalue->Unmarshal(entry.subspan(iNdEx, end - iNdEx))) return err;\n"
             "            iNdEx = end;\n";
  }
}

// An entry is read within its own length, its key and value told by field number alone (whatever
// wire type their tags state); other fields are measured and dropped. A later entry with an equal
// key replaces the earlier value.
void EmitMapCase(Printer& p, const Schema& s, const Field& f) {
  const Vars vars = FieldVars(s, f);
  p.Print(vars, kCaseStart);
  p.Print(
      vars,
      "        std::size_t postIndex = 0;\n"
      "        if (auto err = ::protoruntime::ReadLengthDelimited(dAtA, iNdEx, postIndex, wireErrors)) return err;\n"
      "        const auto entry = dAtA.first(postIndex);\n"
      "        std::string mapkey;\n"
      "        $mapvalue$ mapvalue{};\n"
      "        while (iNdEx < postIndex) {\n"
      "          const std::size_t fieldStart = iNdEx;\n"
      "          std::uint64_t entryTag = 0;\n"
      "          if (auto err = ::protoruntime::ReadVarint(entry, iNdEx, entryTag, errIntegerOverflow)) return err;\n"
      "          const auto entryField = static_cast<std::int32_t>(static_cast<std::uint32_t>(entryTag >> 3));\n"
      "          if (entryField == 1) {\n"
      "            std::size_t end = 0;\n"
      "            if (auto err = ::protoruntime::ReadLengthDelimited(entry, iNdEx, end, wireErrors)) return err;\n"
      "            mapkey.assign(reinterpret_cast<const char*>(entry.data()) + iNdEx, end - iNdEx);\n"
      "            iNdEx = end;\n"
      "          } else if (entryField == 2) {\n");
  p.Print(vars, MapValueRead(f.valueKind));
  p.Print(
      vars,
      "          } else {\n"
      "            auto [skippy, err] = skip$suffix$(entry.subspan(fieldStart));\n"
      "            if (err) return err;\n"
      "            if (skippy < 0) return errNegativeLength;\n"
      "            if (static_cast<std::uint64_t>(skippy) > postIndex - fieldStart) return errors::ErrUnexpectedEOF;\n"
      "            iNdEx = fieldStart + static_cast<std::size_t>(skippy);\n"
      "          }\n"
      "        }\n"
      "        $member$.insert_or_assign(std::move(mapkey), std::move(mapvalue));\n"
      "        break;\n"
      "      }\n");
}

}  // namespace

void EmitReader(Printer& p, const Schema& s, const Record& r) {
  const Vars vars = {{"name", r.name}, {"suffix", s.suffix}};
  p.Print(vars,
          "errors::Error $name$::Unmarshal(std::span<const std::uint8_t> dAtA) {\n"
          "  const std::size_t l = dAtA.size();\n"
          "  std::size_t iNdEx = 0;\n"
          "  while (iNdEx < l) {\n"
          "    const std::size_t preIndex = iNdEx;\n"
          "    std::uint64_t wire = 0;\n"
          "    if (auto err = ::protoruntime::ReadVarint(dAtA, iNdEx, wire, errIntegerOverflow)) return err;\n"
          "    const auto fieldNum = static_cast<std::int32_t>(static_cast<std::uint32_t>(wire >> 3));\n"
          "    const int wireType = static_cast<int>(wire & 0x7);\n"
          "    if (wireType == 4) return errors::New(\"proto: $name$: wiretype end group for non-group\");\n"
          "    if (fieldNum <= 0) {\n"
          "      return errors::New(\"proto: $name$: illegal tag \" + std::to_string(fieldNum) + \" (wire type \" +\n"
          "                         std::to_string(wireType) + \")\");\n"
          "    }\n"
          "    switch (fieldNum) {\n");
  for (const Field& f : r.fields) {
    if (f.kind == Kind::kMap) {
      EmitMapCase(p, s, f);
    } else {
      EmitFieldCase(p, s, f);
    }
  }
  p.Print(vars,
          "      default: {\n"
          "        auto [skippy, err] = skip$suffix$(dAtA.subspan(preIndex));\n"
          "        if (err) return err;\n"
          "        if (skippy < 0) return errNegativeLength;\n"
          "        if (static_cast<std::uint64_t>(skippy) > l - preIndex) return errors::ErrUnexpectedEOF;\n"
          "        iNdEx = preIndex + static_cast<std::size_t>(skippy);\n");
  if (s.rules.retainUnknown) {
    p.Print(
        "        XXX_unrecognized.insert(XXX_unrecognized.end(), dAtA.begin() + preIndex, dAtA.begin() + iNdEx);\n");
  }
  p.Print(
      "        break;\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "  return {};\n"
      "}\n\n");
}

}  // namespace agentgen
