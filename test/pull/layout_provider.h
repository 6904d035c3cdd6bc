// A content provider over an OCI image layout directory (as umoci writes it), and the layer
// pairs of one of its tags.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/errors/errorf.h"
#include "pkg/image/protocol/protocol.h"
#include "pkg/image/registryclient/content.h"
#include "pkg/image/registryclient/errors.h"
#include "test/files/files.h"
#include "test/pull/fixtures.h"

namespace pulltest {

// Owns the descriptor it is given and closes it at the latest on destruction.
class FileReaderAt : public registryclient::ReaderAt {
 public:
  explicit FileReaderAt(int fd) : fd_(fd) {}
  ~FileReaderAt() override { Close().IgnoreError(); }
  errors::Result<std::size_t> ReadAt(std::uint8_t* buf, std::size_t n, std::int64_t off) override {
    size_t got = 0;
    // pread may return less than asked, so reading goes on until n bytes are there or the file
    // ends. Asking for 10 bytes at offset 0 of a 6-byte file gives 6 and no error; a failed read
    // reports the bytes got so far with the error.
    while (got < n) {
      ssize_t k = pread(fd_, buf + got, n - got, off + static_cast<std::int64_t>(got));
      if (k < 0) return {got, errors::Errno(errno)};
      if (k == 0) return {got, {}};
      got += static_cast<size_t>(k);
    }
    return {got, {}};
  }
  // Seeking moves the descriptor's file position, which does no harm because ReadAt passes its own
  // offsets to pread.
  std::int64_t Size() const override { return lseek(fd_, 0, SEEK_END); }
  errors::Error Close() override {
    if (fd_ >= 0) close(fd_);
    // Makes a second Close do nothing, including the destructor's after an explicit one.
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
};

class LayoutProvider : public registryclient::Provider {
 public:
  explicit LayoutProvider(std::string layout) : layout_(std::move(layout)) {}
  // Checked before the layout, so a test can serve other content under a digest; the bytes are not
  // compared with the digest here.
  std::map<std::string, std::string> replace;  // digest -> another file to serve
  errors::Result<std::unique_ptr<registryclient::ReaderAt>> ReaderAt(const registryclient::Context&,
                                                                     const oci::Descriptor& d) override {
    std::string path = replace.count(d.Digest) ? replace[d.Digest] : BlobPath(d.Digest);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Whatever made open fail, the error wraps ErrNotFound, so callers can recognise it as missing
    // content.
    if (fd < 0) return {nullptr, errors::Errorf("content at %v not found: %w", d.Digest, registryclient::ErrNotFound)};
    return {std::make_unique<FileReaderAt>(fd), errors::Error()};
  }
  std::string BlobPath(const std::string& digest) const {
    // Cuts the algorithm prefix: "sha256:ab" gives "ab". Without a colon, npos + 1 wraps to 0 and
    // the whole string is used.
    return layout_ + "/blobs/sha256/" + digest.substr(digest.find(':') + 1);
  }

  // The layers of tag as a resolve would pair them: blob descriptors of the manifest, diff IDs
  // of the configuration.
  std::vector<protocol::Layer> Layers(const std::string& tag) const {
    auto index = nlohmann::json::parse(filestest::ReadFile(layout_ + "/index.json"));
    std::string manifest_digest;
    for (const auto& m : index["manifests"]) {
      // The loop doesn't stop at a match, so the last manifest with this tag wins.
      if (m["annotations"]["org.opencontainers.image.ref.name"] == tag) manifest_digest = m["digest"];
    }
    auto manifest = nlohmann::json::parse(filestest::ReadFile(BlobPath(manifest_digest)));
    auto config = nlohmann::json::parse(filestest::ReadFile(BlobPath(manifest["config"]["digest"])));
    std::vector<protocol::Layer> out;
    // Layers and diff IDs are paired by position, so the configuration must list at least as many
    // diff IDs as the manifest has layers, in the same order.
    for (size_t i = 0; i < manifest["layers"].size(); ++i) {
      protocol::Layer l;
      l.Blob.MediaType = manifest["layers"][i]["mediaType"];
      l.Blob.Digest = manifest["layers"][i]["digest"];
      l.Blob.Size = manifest["layers"][i]["size"];
      l.Diff.MediaType = "application/vnd.docker.image.rootfs.diff.tar";
      l.Diff.Digest = config["rootfs"]["diff_ids"][i];
      // The configuration lists diff IDs as bare digests, so there is no size to copy.
      l.Diff.Size = -1;
      out.push_back(l);
    }
    return out;
  }

 private:
  std::string layout_;
};

}  // namespace pulltest
