// libcurl loaded on first use instead of at program start: this module defines the libcurl
// functions the service calls (with <curl/curl.h>'s declarations) and forwards them to
// "libcurl.so.4", opened once by whichever call comes first. libcurl and the libraries it pulls
// in (TLS, Kerberos, LDAP, ...) then cost no memory in a process that never talks to a registry.
//
// When the library cannot be loaded, every forwarded call fails the way libcurl reports a bad
// handle or a failed initialisation: constructors return null, calls return an error code, and
// cleanup functions do nothing.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace curlload {

// The shared object opened on first use. Tests set it before any libcurl call.
extern std::string LibraryName;

// Opens the library and resolves its functions, once per process; every later call returns the
// first outcome.
errors::Error Load();

}  // namespace curlload
