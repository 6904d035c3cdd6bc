// Temporary folders and whole-file helpers for tests.
#pragma once

#include <string>

namespace filestest {

// A fresh directory under /tmp named with the prefix and the process ID; removed on destruction
// (without crossing into file systems mounted below it).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data);
// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace filestest
