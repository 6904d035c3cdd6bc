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
    // Starts a row before bytes 0, 16, 32 and so on, so 17 bytes make one full row and one of a
    // single byte. The comma after the last byte is allowed in an array body.
    if (k % 16 == 0) rows += "\n   ";
    // Where char is signed, 0x8b would widen to 0xffffff8b; the cast keeps it in the range of two
    // digits.
    rows += " " + Hex(static_cast<unsigned char>(bytes[k])) + ",";
  }
  return rows;
}

}  // namespace

void EmitModuleDeclarations(Printer& p, const Schema& s) {
  // The emitted varint writer works backwards from offset: 300 takes two bytes, so at offset 10 it
  // fills 8 and 9 and returns 8. Offset 0 fails the quick test even for small values and then the
  // size check, since a varint has at least one byte.
  Emit(p, {{"suffix", s.suffix}, {"file", s.fileName}}, R"code(
// This schema module's error values, made once.
extern const errors::Error errNegativeLength;
extern const errors::Error errIntegerOverflow;
extern const errors::Error errUnexpectedGroupEnd;

// Bytes of v as a varint.
inline std::size_t sov$suffix$(std::uint64_t v) { return ::protoruntime::SizeVarint(v); }
// Writes v as a varint just before offset; returns the position of its first byte.
[[gnu::always_inline]] inline std::size_t encodeVarint$suffix$(std::span<std::uint8_t> dAtA, std::size_t offset, std::uint64_t v) {
  if (v < 0x80 && offset > 0) {
    dAtA[offset - 1] = static_cast<std::uint8_t>(v);
    return offset - 1;
  }
  if (offset < ::protoruntime::SizeVarint(v)) ::protoruntime::BufferTooSmall();
  return ::protoruntime::EncodeVarint(dAtA.data(), offset, v);
}
// The length of the field that starts dAtA, a whole group included.
errors::Result<std::int64_t> skip$suffix$(std::span<const std::uint8_t> dAtA);

// The schema file's name and its gzip-compressed descriptor.
inline constexpr std::string_view kFileName = "$file$";
std::span<const std::uint8_t> FileDescriptorGz();

// Start-up: registers the message types in schema order, then the descriptor. Once per process.
void Register();

)code");
}

void EmitModuleDefinitions(Printer& p, const Schema& s, const std::string& descriptorGz) {
  // The order matters: objects in one source file are initialised from top to bottom, so the error
  // values must precede wireErrors, which is built from them. The readers name wireErrors too, so
  // this text has to come before theirs in the generated source.
  Emit(p, {{"suffix", s.suffix}, {"bytes", ByteRows(descriptorGz)}}, R"code(
const errors::Error errNegativeLength = errors::New("proto: negative length found during unmarshaling");
const errors::Error errIntegerOverflow = errors::New("proto: integer overflow");
const errors::Error errUnexpectedGroupEnd = errors::New("proto: unexpected end of group");

namespace {

const ::protoruntime::WireErrors wireErrors{errNegativeLength, errIntegerOverflow, errUnexpectedGroupEnd};

const std::uint8_t fileDescriptor$suffix$[] = {$bytes$
};

}  // namespace

errors::Result<std::int64_t> skip$suffix$(std::span<const std::uint8_t> dAtA) {
  return ::protoruntime::Skip(dAtA, wireErrors);
}

std::span<const std::uint8_t> FileDescriptorGz() { return fileDescriptor$suffix$; }

)code");
}

// The message types in schema order, each followed by its map-entry types, then the descriptor.
void EmitRegister(Printer& p, const Schema& s) {
  // The once flag makes later calls do nothing, and a call made during the first one waits for it
  // to finish.
  Emit(p, R"code(
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
)code");
  {
    Nested body(p, 2);
    // Goes through fileOrder because records is sorted by what holds what. If a file declares
    // Outer and then Leaf, which Outer holds, records is Leaf, Outer and fileOrder is 1, 0, so
    // Outer is registered first.
    for (std::size_t k : s.fileOrder) {
      const Record& r = s.records[k];
      Emit(p, {{"full", r.fullName}, {"name", r.name}}, R"code(
::protoruntime::RegisterType("$full$", [] {
  return std::unique_ptr<::protoruntime::Message>(new $name$);
});
)code");
      for (const MapEntry& e : r.mapEntries) {
        // The key type is fixed because the model refuses maps whose keys are not text.
        Emit(p, {{"entry", e.fullName}, {"value", e.valueType}},
             "::protoruntime::RegisterMapType(\"$entry$\", \"string\", \"$value$\");\n");
      }
    }
    Emit(p, "::protoruntime::RegisterFile(kFileName, FileDescriptorGz());\n");
  }
  Emit(p, R"code(
  });
}

)code");
}

void EmitDescriptor(Printer& p, const Record& r) {
  // The path needs one number only, as nested messages are refused. It is the position in the
  // schema file, not in records.
  Emit(p, {{"name", r.name}, {"index", std::to_string(r.index)}}, R"code(
std::pair<std::span<const std::uint8_t>, std::vector<int>> $name$::Descriptor() const {
  return {FileDescriptorGz(), {$index$}};
}

)code");
}

}  // namespace agentgen
