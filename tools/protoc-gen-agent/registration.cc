// The schema module's own declarations and definitions: its error values, varint and skip
// routines, the descriptor's bytes, the start-up registration and each record's descriptor.
#include <map>
#include <string>

#include "tools/protoc-gen-agent/emitters.h"

namespace agentgen {
namespace {

// The bytes as an array body: sixteen to a line.
std::string ByteRows(const std::string& bytes) {
  std::string rows;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k % 16 == 0) rows += "\n   ";
    rows += " " + Hex(static_cast<unsigned char>(bytes[k])) + ",";
  }
  return rows;
}

}  // namespace

void EmitModuleDeclarations(Printer& p, const Schema& s) {
  p.Print(
      "// This schema module's error values, made once.\n"
      "extern const errors::Error errNegativeLength;\n"
      "extern const errors::Error errIntegerOverflow;\n"
      "extern const errors::Error errUnexpectedGroupEnd;\n\n"
      "// Bytes of v as a varint.\n"
      "inline std::size_t sov$suffix$(std::uint64_t v) { return ::protoruntime::SizeVarint(v); }\n"
      "// Writes v as a varint just before offset; returns the position of its first byte.\n"
      "[[gnu::always_inline]] inline std::size_t encodeVarint$suffix$("
      "std::span<std::uint8_t> dAtA, std::size_t offset, std::uint64_t v) {\n"
      "  if (v < 0x80 && offset > 0) {\n"
      "    dAtA[offset - 1] = static_cast<std::uint8_t>(v);\n"
      "    return offset - 1;\n"
      "  }\n"
      "  if (offset < ::protoruntime::SizeVarint(v)) ::protoruntime::BufferTooSmall();\n"
      "  return ::protoruntime::EncodeVarint(dAtA.data(), offset, v);\n"
      "}\n"
      "// The length of the field that starts dAtA, a whole group included.\n"
      "errors::Result<std::int64_t> skip$suffix$(std::span<const std::uint8_t> dAtA);\n\n"
      "// The schema file's name and its gzip-compressed descriptor.\n"
      "inline constexpr std::string_view kFileName = \"$file$\";\n"
      "std::span<const std::uint8_t> FileDescriptorGz();\n\n"
      "// Start-up: registers the message types in schema order, then the descriptor. Once per process.\n"
      "void Register();\n\n",
      "suffix", s.suffix, "file", s.fileName);
}

void EmitModuleDefinitions(Printer& p, const Schema& s, const std::string& descriptorGz) {
  p.Print(
      "const errors::Error errNegativeLength = errors::New(\"proto: negative length found during unmarshaling\");\n"
      "const errors::Error errIntegerOverflow = errors::New(\"proto: integer overflow\");\n"
      "const errors::Error errUnexpectedGroupEnd = errors::New(\"proto: unexpected end of group\");\n\n"
      "namespace {\n\n"
      "const ::protoruntime::WireErrors wireErrors{errNegativeLength, errIntegerOverflow, errUnexpectedGroupEnd};\n\n"
      "const std::uint8_t fileDescriptor$suffix$[] = {$bytes$\n"
      "};\n\n"
      "}  // namespace\n\n"
      "errors::Result<std::int64_t> skip$suffix$(std::span<const std::uint8_t> dAtA) {\n"
      "  return ::protoruntime::Skip(dAtA, wireErrors);\n"
      "}\n\n"
      "std::span<const std::uint8_t> FileDescriptorGz() { return fileDescriptor$suffix$; }\n\n",
      "suffix", s.suffix, "bytes", ByteRows(descriptorGz));
}

// The message types in schema order, each followed by its map-entry types, then the descriptor.
void EmitRegister(Printer& p, const Schema& s) {
  p.Print(
      "void Register() {\n"
      "  static std::once_flag once;\n"
      "  std::call_once(once, [] {\n");
  for (std::size_t k : s.fileOrder) {
    const Record& r = s.records[k];
    p.Print(
        "    ::protoruntime::RegisterType(\"$full$\", [] {\n"
        "      return std::unique_ptr<::protoruntime::Message>(new $name$);\n"
        "    });\n",
        "full", r.fullName, "name", r.name);
    // A map field's entry type follows its message.
    for (const MapEntry& e : r.mapEntries) {
      p.Print("    ::protoruntime::RegisterMapType(\"$entry$\", \"string\", \"$value$\");\n", "entry", e.fullName,
              "value", e.valueType);
    }
  }
  p.Print(
      "    ::protoruntime::RegisterFile(kFileName, FileDescriptorGz());\n"
      "  });\n"
      "}\n\n");
}

void EmitDescriptor(Printer& p, const Record& r) {
  p.Print(
      "std::pair<std::span<const std::uint8_t>, std::vector<int>> $name$::Descriptor() const {\n"
      "  return {FileDescriptorGz(), {$index$}};\n"
      "}\n\n",
      "name", r.name, "index", std::to_string(r.index));
}

}  // namespace agentgen
