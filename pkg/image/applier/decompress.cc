#include "pkg/image/applier/decompress.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/errors/errorf.h"
#include "pkg/strfmt/strfmt.h"

namespace applier {
namespace {

constexpr size_t kInBuf = 32 * 1024;  // for a source that cannot lend its blocks
// The largest zstd window a layer may declare: the format's recommended decoder limit. A frame
// declaring more is refused rather than given that much memory.
constexpr int kZstdWindowLogMax = 23;  // 8 MiB

class PlainReader : public Reader {
 public:
  explicit PlainReader(Reader& src) : src_(src) {}
  errors::Result<size_t> Read(std::uint8_t* buf, size_t n) override { return src_.Read(buf, n); }

 private:
  Reader& src_;
};

// The header of a gzip member (RFC 1952), read byte by byte as it arrives. Read here rather than
// by the inflater: reserved flag bits must be refused, and libisal 2.30 miscomputes the header
// CRC of members that carry one.
class GzipHeader {
 public:
  bool done() const { return stage_ == Stage::Done; }

  // Consumes header bytes from p (at most n); returns how many.
  errors::Result<size_t> Feed(const std::uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n && stage_ != Stage::Done) {
      const std::uint8_t b = p[i++];
      if (stage_ != Stage::Crc) crc_ = crc32_gzip_refl(crc_, &b, 1);
      switch (stage_) {
        case Stage::Fixed:
          fixed_[have_++] = b;
          if (have_ < sizeof fixed_) break;
          if (fixed_[0] != 0x1f || fixed_[1] != 0x8b) return {i, errors::New("gzip: invalid header")};
          if (fixed_[2] != 8) return {i, errors::New("gzip: unsupported compression method")};
          flags_ = fixed_[3];
          if (flags_ & 0xE0) return {i, errors::New("gzip: reserved header flags set")};
          Next(Stage::Fixed);
          break;
        case Stage::ExtraLen:
          extra_ |= static_cast<size_t>(b) << (8 * have_++);
          if (have_ == 2) {
            if (extra_) stage_ = Stage::Extra;
            else Next(Stage::Extra);
          }
          break;
        case Stage::Extra:
          if (--extra_ == 0) Next(Stage::Extra);
          break;
        case Stage::Name:
          if (b == 0) Next(Stage::Name);
          break;
        case Stage::Comment:
          if (b == 0) Next(Stage::Comment);
          break;
        case Stage::Crc:
          stored_ |= static_cast<std::uint32_t>(b) << (8 * have_++);
          if (have_ == 2) {
            if (stored_ != (crc_ & 0xffff)) return {i, errors::New("gzip: invalid header checksum")};
            stage_ = Stage::Done;
          }
          break;
        case Stage::Done:
          break;
      }
    }
    return {i, {}};
  }

 private:
  enum class Stage { Fixed, ExtraLen, Extra, Name, Comment, Crc, Done };
  static constexpr std::uint8_t kCrc = 2, kExtra = 4, kName = 8, kComment = 16;

  // Moves to the first optional part after `done` that the flags announce.
  void Next(Stage done) {
    have_ = 0;
    if (done < Stage::ExtraLen && (flags_ & kExtra)) stage_ = Stage::ExtraLen;
    else if (done < Stage::Name && (flags_ & kName)) stage_ = Stage::Name;
    else if (done < Stage::Comment && (flags_ & kComment)) stage_ = Stage::Comment;
    else if (flags_ & kCrc) stage_ = Stage::Crc;
    else stage_ = Stage::Done;
  }

  Stage stage_ = Stage::Fixed;
  std::uint8_t fixed_[10] = {};
  size_t have_ = 0;
  std::uint8_t flags_ = 0;
  size_t extra_ = 0;
  std::uint32_t crc_ = 0, stored_ = 0;
};

// gzip with ISA-L's streaming inflate; members follow each other until the input ends. The
// input is inflated where the source lends it.
class GzipReader : public Reader {
 public:
  explicit GzipReader(BlockReader& src) : src_(src) { Reset(); }

  errors::Result<size_t> Read(std::uint8_t* buf, size_t n) override {
    if (n == 0) return {0, {}};
    while (true) {
      if (st_.avail_in == 0 && !src_eof_) {
        if (rest_.empty()) {
          auto [block, err] = src_.Next();
          if (err) return {0, err};
          if (block.empty()) src_eof_ = true;
          rest_ = block;
        }
        const size_t k = std::min<size_t>(rest_.size(), UINT32_MAX);
        st_.next_in = const_cast<std::uint8_t*>(rest_.data());  // the inflater only reads it
        st_.avail_in = static_cast<uint32_t>(k);
        rest_ = rest_.subspan(k);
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
      started_ = true;
      if (!header_.done()) {
        auto [used, herr] = header_.Feed(st_.next_in, st_.avail_in);
        if (herr) return {0, herr};
        st_.next_in += used;
        st_.avail_in -= static_cast<uint32_t>(used);
        if (!header_.done() || st_.avail_in == 0) continue;
      }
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
    st_.crc_flag = ISAL_GZIP_NO_HDR_VER;  // the header is ours; the inflater checks the trailer
    st_.next_in = next;
    st_.avail_in = avail;
    member_done_ = false;
    header_ = GzipHeader();
  }

  BlockReader& src_;
  std::span<const std::uint8_t> rest_;  // of the lent block, not yet given to the inflater
  inflate_state st_{};
  GzipHeader header_;
  bool src_eof_ = false;
  bool member_done_ = false;
  bool started_ = false;
};

class ZstdReader : public Reader {
 public:
  explicit ZstdReader(Reader& src) : src_(src), in_(ZSTD_DStreamInSize()), ctx_(ZSTD_createDCtx()) {
    if (ctx_) ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  }
  ~ZstdReader() override { ZSTD_freeDCtx(ctx_); }

  errors::Result<size_t> Read(std::uint8_t* buf, size_t n) override {
    if (n == 0) return {0, {}};
    if (!ctx_) return {0, errors::Errno(ENOMEM)};
    while (true) {
      if (in_pos_ == in_len_ && !src_eof_) {
        auto [k, err] = src_.Read(in_.data(), in_.size());
        if (err) return {0, err};
        if (k == 0) src_eof_ = true;
        in_pos_ = 0;
        in_len_ = k;
      }
      if (in_pos_ == in_len_ && src_eof_ && frame_done_) return {0, {}};
      if (frame_done_ && in_pos_ < in_len_) {
        if (auto err = StartFrame()) return {0, err};
      }
      ZSTD_inBuffer in{in_.data(), in_len_, in_pos_};
      ZSTD_outBuffer out{buf, n, 0};
      size_t ret = ZSTD_decompressStream(ctx_, &out, &in);
      in_pos_ = in.pos;
      if (ZSTD_isError(ret)) {
        if (ZSTD_getErrorCode(ret) == ZSTD_error_frameParameter_windowTooLarge) {
          return {0, errors::New("zstd: frame window larger than the 8 MiB limit")};
        }
        return {0, errors::New(strfmt::Format("zstd: %s", ZSTD_getErrorName(ret)))};
      }
      frame_done_ = ret == 0;
      frame_out_ += out.pos;
      if (frame_done_ && content_size_ != ZSTD_CONTENTSIZE_UNKNOWN && frame_out_ != content_size_)
        return {0, errors::New("zstd: frame content size mismatch")};
      if (out.pos > 0) return {out.pos, {}};
      if (in_pos_ == in_len_ && src_eof_ && !frame_done_) return {0, errors::Errorf("zstd: %w", ErrUnexpectedEOF)};
    }
  }

 private:
  // At a frame's start: it must be a Zstandard frame (RFC 8878) or a skippable one. The library
  // also takes the formats of its versions before 1.0, and whether it decodes those depends on
  // how the input is split into reads. Its streaming decoder also leaves a frame shorter than its
  // header's content size unnoticed when the frame arrives in pieces: that size is kept to be
  // checked at the frame's end.
  errors::Error StartFrame() {
    constexpr size_t kHeaderMax = 18;  // magic, descriptor, window, dictionary ID, content size
    while (in_len_ - in_pos_ < kHeaderMax && !src_eof_) {
      std::memmove(in_.data(), in_.data() + in_pos_, in_len_ - in_pos_);
      in_len_ -= in_pos_;
      in_pos_ = 0;
      auto [k, err] = src_.Read(in_.data() + in_len_, in_.size() - in_len_);
      if (err) return err;
      if (k == 0) src_eof_ = true;
      in_len_ += k;
    }
    const size_t avail = in_len_ - in_pos_;
    if (avail < 4) return errors::Errorf("zstd: %w", ErrUnexpectedEOF);
    const std::uint8_t* p = in_.data() + in_pos_;
    std::uint32_t magic = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    if (magic != ZSTD_MAGICNUMBER && (magic & ZSTD_MAGIC_SKIPPABLE_MASK) != ZSTD_MAGIC_SKIPPABLE_START)
      return errors::New("zstd: not a Zstandard frame");
    content_size_ = ZSTD_CONTENTSIZE_UNKNOWN;
    if (magic == ZSTD_MAGICNUMBER) {
      // A header that does not read is left for the decoder to report.
      unsigned long long size = ZSTD_getFrameContentSize(p, avail);
      if (size != ZSTD_CONTENTSIZE_ERROR) content_size_ = size;
    }
    frame_out_ = 0;
    return {};
  }

  Reader& src_;
  std::vector<std::uint8_t> in_;
  ZSTD_DCtx* ctx_;
  size_t in_pos_ = 0, in_len_ = 0;
  bool src_eof_ = false;
  bool frame_done_ = true;
  unsigned long long content_size_ = ZSTD_CONTENTSIZE_UNKNOWN;  // of the current frame, from its header
  unsigned long long frame_out_ = 0;                            // bytes the current frame gave so far
};

}  // namespace

errors::Result<Compression> CompressionOfMediaType(const std::string& mt) {
  static const std::pair<const char*, Compression> kTypes[] = {
      {"application/vnd.docker.image.rootfs.diff.tar", Compression::None},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", Compression::Gzip},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar", Compression::None},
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

errors::Result<Compression> DetectCompression(PeekReader& src) {
  auto [head, err] = src.Peek(4);
  if (err) return {Compression::None, err};
  if (head.size() >= 3 && head[0] == 0x1f && head[1] == 0x8b && head[2] == 0x08) return {Compression::Gzip, {}};
  if (head.size() >= 4 && head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd) {
    return {Compression::Zstd, {}};
  }
  return {Compression::None, {}};
}

std::unique_ptr<Reader> NewDecompressor(Reader& src, Compression c) {
  // The decompressor and the blocks it reads, as one reader.
  struct Owning : Reader {
    Owning(Reader& src, Compression c) : blocks(src, kInBuf), dec(NewDecompressor(blocks, c)) {}
    errors::Result<size_t> Read(std::uint8_t* buf, size_t n) override { return dec->Read(buf, n); }
    ReaderBlocks blocks;
    std::unique_ptr<Reader> dec;
  };
  return std::make_unique<Owning>(src, c);
}

std::unique_ptr<Reader> NewDecompressor(BlockReader& src, Compression c) {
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
