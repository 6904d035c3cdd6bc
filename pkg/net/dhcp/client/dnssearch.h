// The domain search list option (119): domain names in DNS wire format with name compression,
// pointers being offsets into the option's whole (reassembled) value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace dhcp::client {

// Decodes the list. Hostile input (pointer loops, overlong names, truncation) fails instead of
// looping or reading past the value.
errors::Result<std::vector<std::string>> DecodeDomainSearch(std::span<const std::uint8_t> data);

// Encodes names without compression (for tests and for servers of our own tests).
std::vector<std::uint8_t> EncodeDomainSearch(const std::vector<std::string>& names);

}  // namespace dhcp::client
