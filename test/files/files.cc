/*
 * Gives tests a scratch directory that lasts as long as its object, and reads or writes whole
 * files in one call.
 */
#include "test/files/files.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "pkg/stream/stream.h"
#include "pkg/subprocess/subprocess.h"

namespace filestest {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-" + std::to_string(getpid()) + "-XXXXXX";
  // mkdtemp replaces the X characters in tmpl itself. If it fails, path_ stays empty and the
  // destructor removes nothing.
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  // A test that failed may leave a mount below; what cannot go stays.
  if (!path_.empty())
    subprocess::Run({"rm", "-rf", "--one-file-system", path_}, subprocess::Capture::Combined).second.IgnoreError();
}

void WriteFile(const std::string& path, const std::string& data) {
  // Opening this way truncates, so earlier contents are replaced.
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string ReadFile(const std::string& path) {
  auto [data, err] = stream::ReadFile(path);
  if (err) return "";
  return data;
}

}  // namespace filestest
