# Libraries from Debian packages (scripts/deps.sh installs them). Found once here for every module.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost REQUIRED)
# libcurl's headers only: pkg/curlload opens the shared library on first use, so that a process
# that never talks to a registry does not map libcurl and its dependencies. No target links it.
find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)
add_library(CURL::headers INTERFACE IMPORTED)
set_target_properties(CURL::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${CURL_INCLUDE_DIR})
find_package(OpenSSL REQUIRED)
# The layer applier reads tar only; the static archive brings in just the tar reader and core
# objects, so none of the shared library's compression and XML dependencies get loaded. There is
# no target for the shared library.
find_path(LIBARCHIVE_INCLUDE_DIR archive.h REQUIRED)
find_library(LIBARCHIVE_STATIC_LIBRARY NAMES libarchive.a REQUIRED)
add_library(LibArchive::Static STATIC IMPORTED)
set_target_properties(LibArchive::Static PROPERTIES
  IMPORTED_LOCATION ${LIBARCHIVE_STATIC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${LIBARCHIVE_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
# Static: a shared libsqlite3 costs resident memory for its relocations at every start.
find_path(SQLITE3_INCLUDE_DIR sqlite3.h REQUIRED)
find_library(SQLITE3_STATIC_LIBRARY NAMES libsqlite3.a REQUIRED)
add_library(SQLite::Static STATIC IMPORTED)
set_target_properties(SQLite::Static PROPERTIES
  IMPORTED_LOCATION ${SQLITE3_STATIC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${SQLITE3_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m;${CMAKE_DL_LIBS}")
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
# libgrpc++ only for the gRPC benchmark's comparison peers (scripts/deps.sh --bench installs it).
find_package(gRPC CONFIG QUIET)
find_package(glog CONFIG REQUIRED)
find_package(gflags CONFIG REQUIRED)
# Static: only the link, address and route objects we use come in, and the constructors of the
# shared library's many other object kinds do not run (and cost memory) at start.
pkg_check_modules(NLROUTE REQUIRED libnl-route-3.0)
find_library(NL3_STATIC_LIBRARY NAMES libnl-3.a REQUIRED)
find_library(NLROUTE3_STATIC_LIBRARY NAMES libnl-route-3.a REQUIRED)
add_library(NL::Static INTERFACE IMPORTED)
set_target_properties(NL::Static PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${NLROUTE_INCLUDE_DIRS}"
  INTERFACE_LINK_LIBRARIES "${NLROUTE3_STATIC_LIBRARY};${NL3_STATIC_LIBRARY};Threads::Threads")
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(TCMALLOC IMPORTED_TARGET libprofiler)
# HTTP/2 for the log service's gRPC server.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
