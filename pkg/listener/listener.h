// Stream listeners of both programs: a vsock port for any context ID, or a unix socket path.
#pragma once

#include <string>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/fd/fd.h"

namespace listener {

// A listening socket (close-on-exec) on the vsock port for any context ID.
errors::Result<fd::Fd> Vsock(unsigned port, int backlog);

// A listening socket (close-on-exec) at path; a path too long for a socket address is ENAMETOOLONG.
errors::Result<fd::Fd> Unix(const std::string& path, int backlog);

}  // namespace listener
