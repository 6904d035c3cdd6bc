// A unique temporary directory for one test, removed with everything below it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pkg/image/snapshot/paths.h"

namespace testutil {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pellum-pull") {
    std::string t = "/tmp/" + prefix + "-" + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    path_ = t;
  }
  ~TempDir() { snapshot::RemoveAll(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace testutil
