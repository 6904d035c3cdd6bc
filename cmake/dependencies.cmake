# Libraries from Debian packages (scripts/deps.sh installs them). Found once here for every module.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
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
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(glog CONFIG REQUIRED)
find_package(gflags CONFIG REQUIRED)
pkg_check_modules(NLROUTE REQUIRED IMPORTED_TARGET libnl-route-3.0)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(TCMALLOC IMPORTED_TARGET libprofiler)
