#include "pkg/image/applier/decompress.h"

#include <isa-l/igzip_lib.h>
#include <zstd.h>

#include <cstring>
#include <vector>

#include "pkg/strfmt/strfmt.h"

namespace applier {
namespace {

constexpr size_t kInBuf = 128 * 1024;

class PlainReader : public Reader {
 public:
  explicit PlainReader(Reader& src) : src_(src) {}
  std::pair<size_t, errors::Error> Read(std::uint8_t* buf, size_t n) override { return src_.Read(buf, n); }

 private:
  Reader& src_;
};

// gzip with ISA-L's streaming inflate; members follow each other until the input ends.
class GzipReader : public Reader {
 public:
  explicit GzipReader(Reader& src) : src_(src), in_(kInBuf) { Reset(); }

  std::pair<size_t, errors::Error> Read(std::uint8_t* buf, size_t n) override {
    if (n == 0) return {0, {}};
    while (true) {
      if (st_.avail_in == 0 && !src_eof_) {
        auto [k, err] = src_.Read(in_.data(), in_.size());
        if (err) return {0, err};
        if (k == 0) src_eof_ = true;
        st_.next_in = in_.data();
        st_.avail_in = static_cast<uint32_t>(k);
      }
      if (member_done_) {
        if (st_.avail_in == 0) {
          if (src_eof_) return {0, {}};
          continue;
        }
        Reset();  // the next member
        started_ = true;
      }
      if (st_.avail_in == 0 && src_eof_) {
        if (!started_) return {0, {}};  // empty input: no member at all
        return {0, errors::Errorf("gzip: %w", ErrUnexpectedEOF)};
      }
      if (!header_checked_) {
        if (auto err = CheckHeader()) return {0, err};
      }
      started_ = true;
      st_.next_out = buf;
      st_.avail_out = static_cast<uint32_t>(n);
      int ret = isal_inflate(&st_);
      if (ret != ISAL_DECOMP_OK) {
        return {0, errors::New(ret == ISAL_INCORRECT_CHECKSUM ? "gzip: invalid checksum"
                                                               : strfmt::Format("gzip: invalid data (%d)", ret))};
      }
      size_t produced = n - st_.avail_out;
      if (st_.block_state == ISAL_BLOCK_FINISH) member_done_ = true;
      if (produced > 0) return {produced, {}};
    }
  }

 private:
  void Reset() {
    std::uint8_t* next = st_.next_in;
    uint32_t avail = st_.avail_in;
    isal_inflate_init(&st_);
    st_.crc_flag = ISAL_GZIP;
    st_.next_in = next;
    st_.avail_in = avail;
    member_done_ = false;
    header_checked_ = false;
  }

  // RFC 1952: a member whose flag byte (its fourth) sets a reserved bit must be refused; the
  // inflater does not check. Gathers the member's first four bytes first.
  errors::Error CheckHeader() {
    while (st_.avail_in < 4 && !src_eof_) {
      if (st_.avail_in > 0 && st_.next_in != in_.data()) std::memmove(in_.data(), st_.next_in, st_.avail_in);
      auto [k, err] = src_.Read(in_.data() + st_.avail_in, in_.size() - st_.avail_in);
      if (err) return err;
      if (k == 0) src_eof_ = true;
      st_.next_in = in_.data();
      st_.avail_in += static_cast<uint32_t>(k);
    }
    if (st_.avail_in >= 4 && (st_.next_in[3] & 0xE0) != 0) return errors::New("gzip: reserved header flags set");
    header_checked_ = true;
    return {};
  }

  Reader& src_;
  std::vector<std::uint8_t> in_;
  inflate_state st_{};
  bool src_eof_ = false;
  bool member_done_ = false;
  bool started_ = false;
  bool header_checked_ = false;
};

class ZstdReader : public Reader {
 public:
  explicit ZstdReader(Reader& src) : src_(src), in_(ZSTD_DStreamInSize()), ctx_(ZSTD_createDCtx()) {}
  ~ZstdReader() override { ZSTD_freeDCtx(ctx_); }

  std::pair<size_t, errors::Error> Read(std::uint8_t* buf, size_t n) override {
    if (n == 0) return {0, {}};
    while (true) {
      if (in_pos_ == in_len_ && !src_eof_) {
        auto [k, err] = src_.Read(in_.data(), in_.size());
        if (err) return {0, err};
        if (k == 0) src_eof_ = true;
        in_pos_ = 0;
        in_len_ = k;
      }
      if (in_pos_ == in_len_ && src_eof_ && frame_done_) return {0, {}};
      ZSTD_inBuffer in{in_.data(), in_len_, in_pos_};
      ZSTD_outBuffer out{buf, n, 0};
      size_t ret = ZSTD_decompressStream(ctx_, &out, &in);
      in_pos_ = in.pos;
      if (ZSTD_isError(ret)) return {0, errors::New(strfmt::Format("zstd: %s", ZSTD_getErrorName(ret)))};
      frame_done_ = ret == 0;
      if (out.pos > 0) return {out.pos, {}};
      if (in_pos_ == in_len_ && src_eof_ && !frame_done_) return {0, errors::Errorf("zstd: %w", ErrUnexpectedEOF)};
    }
  }

 private:
  Reader& src_;
  std::vector<std::uint8_t> in_;
  ZSTD_DCtx* ctx_;
  size_t in_pos_ = 0, in_len_ = 0;
  bool src_eof_ = false;
  bool frame_done_ = true;
};

}  // namespace

std::pair<Compression, errors::Error> CompressionOfMediaType(const std::string& mt) {
  static const std::pair<const char*, Compression> kTypes[] = {
      {"application/vnd.docker.image.rootfs.diff.tar", Compression::None},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", Compression::Gzip},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", Compression::Gzip},
      {"application/vnd.docker.image.rootfs.diff.tar.zstd", Compression::Zstd},
      {"application/vnd.oci.image.layer.v1.tar", Compression::None},
      {"application/vnd.oci.image.layer.v1.tar+gzip", Compression::Gzip},
      {"application/vnd.oci.image.layer.v1.tar+zstd", Compression::Zstd},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar", Compression::None},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", Compression::Gzip},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+zstd", Compression::Zstd},
  };
  for (const auto& [name, c] : kTypes) {
    if (mt == name) return {c, {}};
  }
  return {Compression::None, errors::New(strfmt::Format("unsupported media type %s", mt))};
}

std::pair<Compression, errors::Error> DetectCompression(PeekReader& src) {
  auto [head, err] = src.Peek(4);
  if (err) return {Compression::None, err};
  if (head.size() >= 3 && head[0] == 0x1f && head[1] == 0x8b && head[2] == 0x08) return {Compression::Gzip, {}};
  if (head.size() >= 4 && head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd) {
    return {Compression::Zstd, {}};
  }
  return {Compression::None, {}};
}

std::unique_ptr<Reader> NewDecompressor(Reader& src, Compression c) {
  switch (c) {
    case Compression::Gzip:
      return std::make_unique<GzipReader>(src);
    case Compression::Zstd:
      return std::make_unique<ZstdReader>(src);
    case Compression::None:
      break;
  }
  return std::make_unique<PlainReader>(src);
}

}  // namespace applier
