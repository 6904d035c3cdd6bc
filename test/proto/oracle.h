// Test helpers for the schema modules: hex fixtures and protoc as an independent encoder and
// decoder over our own .proto files (run from the repository root, like the build's protoc).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/protoruntime/message.h"

namespace prototest {

// "0A 03 61" to bytes (blanks ignored).
protoruntime::Bytes Hex(std::string_view hex);
// Bytes as upper-case hex pairs separated by blanks.
std::string ToHex(std::span<const std::uint8_t> bytes);

// `protoc --encode=type file` over text; the error is protoc's output when it fails.
std::pair<protoruntime::Bytes, std::string> ProtocEncode(std::string_view file, std::string_view type,
                                                         std::string_view text);
// `protoc --decode=type file` over bytes.
std::pair<std::string, std::string> ProtocDecode(std::string_view file, std::string_view type,
                                                 std::span<const std::uint8_t> bytes);

}  // namespace prototest
