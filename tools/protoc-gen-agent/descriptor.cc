/*
 * Builds the bytes of a schema file's descriptor and compresses them. SerializedDescriptor copies
 * the descriptor into a proto, takes the options and syntax out, serializes the rest and appends
 * those two by hand, which fixes their place and the order inside the options. Gzip packs a whole
 * string in one deflate call.
 */
#include "tools/protoc-gen-agent/descriptor.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <zlib.h>

namespace agentgen {
namespace {

void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    // Low seven bits first, with the top bit set while more follow: 300 becomes AC 02.
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putBytesField(std::string& out, int number, const std::string& bytes) {
  // Wire type 2 is length-delimited: field 8 gets the tag 8 << 3 | 2 = 0x42.
  putVarint(out, static_cast<std::uint64_t>(number) << 3 | 2);
  putVarint(out, bytes.size());
  out += bytes;
}

}  // namespace

std::string SerializedDescriptor(const google::protobuf::FileDescriptor* file, const Rules& rules) {
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // CopyTo leaves the JSON names out, so they need this second call.
  file->CopyJsonNameTo(&proto);
  proto.clear_source_code_info();

  std::string options;
  for (auto [number, value] : rules.fileOptions) {
    putVarint(options, static_cast<std::uint64_t>(number) << 3);
    putVarint(options, value ? 1 : 0);
  }
  google::protobuf::FileOptions own = proto.options();
  own.mutable_unknown_fields()->Clear();  // generator options set in the file are rewritten above
  options += own.SerializeAsString();

  std::string syntax = proto.syntax();
  proto.clear_options();
  proto.clear_syntax();
  // Fields 1 to 7 come out in field order; the options (8) and the syntax (12) follow them, and
  // the descriptor sets none of the fields in between.
  std::string out = proto.SerializeAsString();
  if (!options.empty()) putBytesField(out, 8, options);
  if (syntax == "proto3") putBytesField(out, 12, syntax);
  return out;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

}  // namespace agentgen
