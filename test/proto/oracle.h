// Test helpers for the schema modules: hex fixtures and protoc as an independent encoder and
// decoder over our own .proto files (run from the repository root, like the build's protoc).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/protoruntime/message.h"

namespace prototest {

// "0A 03 61" to bytes (blanks ignored).
protoruntime::Bytes Hex(std::string_view hex);
// Bytes as upper-case hex pairs separated by blanks.
std::string ToHex(std::span<const std::uint8_t> bytes);

// The hex of m's encoding by the runtime's generic writer (checked against m's Size).
std::string Encode(const protoruntime::Message& m);

// The gzip member gz inflated (a registered descriptor); empty when it does not inflate whole.
std::string Gunzip(std::span<const std::uint8_t> gz);
// The field numbers of an encoding's top-level fields, in order; bytesOfN (if given) gets the
// content of the last length-delimited field numbered n.
std::vector<std::uint64_t> FieldNumbers(const std::string& enc, int n = -1, std::string* bytesOfN = nullptr);

// `protoc --encode=type file` over text; the error is protoc's output when it fails.
std::pair<protoruntime::Bytes, std::string> ProtocEncode(std::string_view file, std::string_view type,
                                                         std::string_view text);
// `protoc --decode=type file` over bytes.
std::pair<std::string, std::string> ProtocDecode(std::string_view file, std::string_view type,
                                                 std::span<const std::uint8_t> bytes);

}  // namespace prototest
