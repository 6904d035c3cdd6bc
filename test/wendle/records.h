// Container log records for tests of the log route.
#pragma once

#include <string>

#include "pkg/strfmt/strfmt.h"

namespace wendletest {

// "<stamp>|line <i>\n" for i in [from, to], stamped 2024-01-01T00:00:<i>.500000000Z.
inline std::string Records(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += strfmt::Format("2024-01-01T00:00:%02d.500000000Z|line %d\n", i, i);
  return s;
}

// What the route answers for those records without time stamps.
inline std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

}  // namespace wendletest
