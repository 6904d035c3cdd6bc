// Stream listeners of both programs: a vsock port for any context ID, or a unix socket path.
#pragma once

#include <string>
#include <utility>

#include "pkg/errors/errors.h"

namespace listener {

// A listening socket (close-on-exec) on the vsock port for any context ID.
std::pair<int, errors::Error> Vsock(unsigned port, int backlog);

// A listening socket (close-on-exec) at path; a path too long for a socket address is ENAMETOOLONG.
std::pair<int, errors::Error> Unix(const std::string& path, int backlog);

}  // namespace listener
