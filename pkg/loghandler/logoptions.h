// The Kubernetes core v1 log options as they travel in a query: the fields of PodLogOptions, the
// query-parameter decoding of group version v1 and the validation rules of log options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/rfc3339/rfc3339.h"

namespace loghandler {

struct PodLogOptions {
  std::string container;
  bool follow = false;
  bool previous = false;
  std::optional<std::int64_t> sinceSeconds;
  std::optional<rfc3339::Time> sinceTime;
  bool timestamps = false;
  std::optional<std::int64_t> tailLines;
  std::optional<std::int64_t> limitBytes;
  bool insecureSkipTLSVerifyBackend = false;
};

// Query parameters in order of appearance; a name's first value is the one that counts.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Fills *out from the query, field by field: a field whose parameter is absent keeps its zero
// value. Truth values are false only for "0" or any letter case of "false" (an empty value is
// true); numbers are decimal 64-bit integers after trimming white space (an empty one is
// absent); a time is RFC 3339, and an empty value or "null" is the zero time (present).
errors::Error DecodePodLogOptions(const QueryValues& query, PodLogOptions* out);

// The validation rules of log options: a tail count of 0 or more, a byte limit of at least 1, at
// most one of the two since options, and a since-seconds of at least 1.
bool ValidPodLogOptions(const PodLogOptions& opts);

}  // namespace loghandler
