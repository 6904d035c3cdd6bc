// A BlobSource over local files, keyed by blob digest.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/image/applier/layer.h"
#include "test/pull/fixtures.h"

namespace testutil {

class FileSource : public applier::BlobSource {
 public:
  std::map<std::string, std::string> files;  // digest -> path
  int opened = 0;
  std::pair<std::unique_ptr<applier::Reader>, errors::Error> Open(const oci::Descriptor& blob) override {
    auto it = files.find(blob.Digest);
    if (it == files.end()) return {nullptr, errors::New("blob not found")};
    ++opened;
    return {std::make_unique<FileReader>(it->second), errors::Error()};
  }
};

// "sha256:<hex>" of a file, by sha256sum.
inline std::string Sha256File(const std::string& path) {
  std::string out = path + ".sha256";
  if (Sh("sha256sum '" + path + "' | cut -c1-64 | tr -d '\\n' > '" + out + "'") != 0) std::abort();
  std::string sum = ReadFile(out);
  unlink(out.c_str());
  return "sha256:" + sum;
}

}  // namespace testutil
