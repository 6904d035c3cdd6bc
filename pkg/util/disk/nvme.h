// Disk UUIDs as an NVMe 1.3 device reports them, and their native form.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"

namespace util::disk {

// Converts a UUID in the NVMe 1.3 byte order to the native one, as canonical lower-case text.
// Accepts the canonical 8-4-4-4-12 form, the 32 hex digits alone, the canonical form in braces and
// behind "urn:uuid:" (any letter case). A text that does not parse gives "" and an error.
errors::Result<std::string> GetNativeFromNvme13UUID(std::string_view uuid);

}  // namespace util::disk
