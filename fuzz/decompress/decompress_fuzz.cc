// Compressed layer streams: gzip (any number of members) and zstd (any number of frames).
// Input: one byte for the size of the pieces the source hands out, one byte for the compression
// (by signature, none, gzip, zstd), then the stream.
//
// Oracles: the outcome and the bytes do not depend on how the source splits the stream; a gzip
// stream decodes exactly when zlib decodes it, to the same bytes (but for one leniency of libisal,
// below).
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/check/check.h"
#include "pkg/image/applier/decompress.h"
#include "test/pull/chunk_reader.h"

namespace {

// Output beyond this is not looked at (a small stream may expand a thousandfold and more).
constexpr std::size_t kMaxOut = 8 << 20;

struct Outcome {
  bool ok = true;
  std::string error;
  std::string out;  // at most kMaxOut bytes
  bool capped = false;
};

Outcome Decompress(std::string_view stream, std::size_t chunk, std::optional<applier::Compression> given) {
  pulltest::ChunkReader src(stream, chunk);
  applier::PeekReader peek(src);
  applier::Compression c = applier::Compression::None;
  if (given) {
    c = *given;
  } else {
    auto [detected, err] = applier::DetectCompression(peek);
    if (err) return {false, err.Text(), "", false};
    c = detected;
  }
  auto r = applier::NewDecompressor(peek, c);
  Outcome o;
  std::uint8_t buf[16384];
  while (true) {
    auto [n, err] = r->Read(buf, sizeof buf);
    if (err) {
      o.ok = false;
      o.error = err.Text();
      return o;
    }
    if (n == 0) return o;
    o.out.append(reinterpret_cast<char*>(buf), n);
    if (o.out.size() >= kMaxOut) {
      o.out.resize(kMaxOut);
      o.capped = true;
      return o;
    }
  }
}

// zlib's reading of the same stream: members one after another until the input ends.
Outcome Zlib(std::string_view stream) {
  Outcome o;
  if (stream.empty()) return o;
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) fuzz::Fail("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::uint8_t buf[16384];
  while (true) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    int ret = inflate(&z, Z_NO_FLUSH);
    o.out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    if (o.out.size() >= kMaxOut) {
      o.out.resize(kMaxOut);
      o.capped = true;
      break;
    }
    if (ret == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      inflateReset(&z);
      continue;
    }
    if (ret != Z_OK) {
      // Z_BUF_ERROR with no input left: the stream ends inside a member.
      o.ok = false;
      o.error = z.msg ? z.msg : "zlib error " + std::to_string(ret);
      break;
    }
  }
  inflateEnd(&z);
  return o;
}

// Two readings agree: same success and same bytes, or both cut at the cap with the same prefix.
void CheckAgree(const Outcome& a, const Outcome& b, const char* what) {
  if (a.capped || b.capped) {
    std::size_t n = std::min(a.out.size(), b.out.size());
    fuzz::Check(a.out.compare(0, n, b.out, 0, n) == 0, std::string(what) + ": different bytes");
    return;
  }
  fuzz::Check(a.ok == b.ok, std::string(what) + ": only the " + (a.ok ? "first" : "second") +
                                " accepts; the other says: " + (a.ok ? b.error : a.error));
  if (a.ok) fuzz::Check(a.out == b.out, std::string(what) + ": different bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0];
  std::optional<applier::Compression> given;
  switch (data[1] % 4) {
    case 1: given = applier::Compression::None; break;
    case 2: given = applier::Compression::Gzip; break;
    case 3: given = applier::Compression::Zstd; break;
    default: break;
  }
  std::string_view stream = fuzz::Text(data + 2, size - 2);

  Outcome whole = Decompress(stream, stream.size() + 1, given);
  Outcome pieces = Decompress(stream, chunk, given);
  // libzstd 1.5.4 decodes a frame that arrives whole in one pass, and refuses some of the same
  // frames (a zero-size RLE block, for one) when they arrive in pieces: its refusal is its own.
  bool zstdInPieces = whole.ok && !pieces.ok && pieces.error == "zstd: Data corruption detected";
  if (!zstdInPieces) CheckAgree(whole, pieces, "whole stream against pieces");

  bool gzip = given ? *given == applier::Compression::Gzip
                    : stream.size() >= 3 && static_cast<unsigned char>(stream[0]) == 0x1f &&
                          static_cast<unsigned char>(stream[1]) == 0x8b && stream[2] == 8;
  if (gzip) {
    Outcome z = Zlib(stream);
    // libisal takes Huffman code sets that zlib and gzip refuse as incomplete or over-subscribed;
    // what such a member yields is still checked against its CRC-32 (and a layer against its
    // diff ID). Any other disagreement is a fault.
    bool lenientCodes = whole.ok && !z.ok &&
                        (z.error == "invalid distances set" || z.error == "invalid literal/lengths set" ||
                         z.error == "invalid code lengths set");
    if (!lenientCodes) CheckAgree(whole, z, "ours against zlib");
  }
  return 0;
}
