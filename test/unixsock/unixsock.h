// Dialling a unix stream socket, for tests and benchmarks.
#pragma once

#include <string>

namespace unixsocktest {

// A close-on-exec stream socket connected to the unix socket at path; -1 with errno set when none
// is made (ENAMETOOLONG: the path does not fit in a socket address).
int Dial(const std::string& path);

}  // namespace unixsocktest
