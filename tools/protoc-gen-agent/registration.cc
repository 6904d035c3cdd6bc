// The schema module's own declarations and definitions: its error values, varint and skip
// routines, the descriptor's bytes, the start-up registration and each record's descriptor.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tools/protoc-gen-agent/emitters.h"

namespace agentgen {
namespace {

namespace pb = google::protobuf;

// The bytes as an array body: sixteen to a line.
std::string ByteRows(const std::string& bytes) {
  std::string rows;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (k % 16 == 0) rows += "\n   ";
    rows += " " + Hex(static_cast<unsigned char>(bytes[k])) + ",";
  }
  return rows;
}

// A message's map-entry types, by entry name, as their pairs of key and value kinds.
void EmitMapTypes(Printer& p, const pb::Descriptor* m) {
  std::vector<const pb::Descriptor*> entries;
  for (int k = 0; k < m->nested_type_count(); ++k) entries.push_back(m->nested_type(k));
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
  for (const pb::Descriptor* e : entries) {
    const pb::FieldDescriptor* v = e->map_value();
    std::string valueKind =
        v->type() == pb::FieldDescriptor::TYPE_MESSAGE ? v->message_type()->full_name() : v->type_name();
    p.Print("    ::protoruntime::RegisterMapType(\"$entry$\", \"string\", \"$value$\");\n", "entry", e->full_name(),
            "value", valueKind);
  }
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
      "suffix", s.suffix, "file", s.file->name());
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
  for (int i = 0; i < s.file->message_type_count(); ++i) {
    const pb::Descriptor* m = s.file->message_type(i);
    p.Print(
        "    ::protoruntime::RegisterType(\"$full$\", [] {\n"
        "      return std::unique_ptr<::protoruntime::Message>(new $name$);\n"
        "    });\n",
        "full", m->full_name(), "name", m->name());
    EmitMapTypes(p, m);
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
      "name", r.d->name(), "index", std::to_string(r.d->index()));
}

}  // namespace agentgen
