// A BlobSource over local files, keyed by blob digest.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/image/applier/layer.h"
#include "test/files/files.h"
#include "test/pull/fixtures.h"

namespace pulltest {

class FileSource : public applier::BlobSource {
 public:
  std::map<std::string, std::string> files;  // digest -> path
  int opened = 0;
  errors::Result<std::unique_ptr<applier::BlobReader>> Open(const oci::Descriptor& blob) override {
    auto it = files.find(blob.Digest);
    if (it == files.end()) return {nullptr, errors::New("blob not found")};
    ++opened;
    return {std::make_unique<FileReader>(it->second), errors::Error()};
  }
};

// "sha256:<hex>" of a file.
inline std::string Sha256File(const std::string& path) { return registrytest::Digest(filestest::ReadFile(path)); }

}  // namespace pulltest
