#include "test/proto/oracle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "pkg/protoruntime/generic.h"
#include "pkg/protoruntime/wire.h"

namespace prototest {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs protoc with input on standard input; gives (exit status, standard output, standard error).
struct Run {
  int status;
  std::string out, err;
};

Run protoc(const std::string& args, std::string_view input) {
  char dir[] = "/tmp/prototest.XXXXXX";
  if (!mkdtemp(dir)) return {-1, "", "mkdtemp failed"};
  std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  std::ofstream(in, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  std::string cmd = std::string(PROTOC) + " -I. -Iprotocols/k8s " + args + " <" + in + " >" + out + " 2>" + err;
  int rc = std::system(cmd.c_str());
  Run r{rc == -1 ? -1 : WEXITSTATUS(rc), slurp(out), slurp(err)};
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
  rmdir(dir);
  return r;
}

}  // namespace

protoruntime::Bytes Hex(std::string_view hex) {
  protoruntime::Bytes out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    if (!out.empty()) out.push_back(' ');
    out += buf;
  }
  return out;
}

std::string Encode(const protoruntime::Message& m) {
  protoruntime::Bytes out;
  EXPECT_FALSE(protoruntime::Marshal(m, out));
  EXPECT_EQ(out.size(), m.Size());
  return ToHex(out);
}

std::string Gunzip(std::span<const std::uint8_t> gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
  std::string out;
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  char chunk[1 << 14];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

std::vector<std::uint64_t> FieldNumbers(const std::string& enc, int n, std::string* bytesOfN) {
  static const errors::Error negative = errors::New("negative length");
  static const errors::Error overflow = errors::New("integer overflow");
  static const errors::Error groupEnd = errors::New("unexpected end of group");
  const protoruntime::WireErrors e{negative, overflow, groupEnd};
  std::vector<std::uint64_t> numbers;
  std::span<const std::uint8_t> d(reinterpret_cast<const std::uint8_t*>(enc.data()), enc.size());
  std::size_t i = 0;
  while (i < d.size()) {
    std::size_t start = i;
    std::uint64_t tag = 0;
    EXPECT_FALSE(protoruntime::ReadVarint(d, i, tag, overflow));
    numbers.push_back(tag >> 3);
    auto [len, err] = protoruntime::Skip(d.subspan(start), e);
    EXPECT_FALSE(err);
    if (err || len <= 0) break;
    if (static_cast<int>(tag >> 3) == n && bytesOfN && (tag & 7) == 2) {
      std::size_t body = i, end = 0;
      EXPECT_FALSE(protoruntime::ReadLengthDelimited(d, body, end, e));
      bytesOfN->assign(enc, body, end - body);
    }
    i = start + static_cast<std::size_t>(len);
  }
  return numbers;
}

std::pair<protoruntime::Bytes, std::string> ProtocEncode(std::string_view file, std::string_view type,
                                                         std::string_view text) {
  Run r = protoc("--encode=" + std::string(type) + " " + std::string(file), text);
  if (r.status != 0) return {{}, "protoc failed (" + std::to_string(r.status) + "): " + r.err};
  return {protoruntime::Bytes(r.out.begin(), r.out.end()), ""};
}

std::pair<std::string, std::string> ProtocDecode(std::string_view file, std::string_view type,
                                                 std::span<const std::uint8_t> bytes) {
  Run r = protoc("--decode=" + std::string(type) + " " + std::string(file),
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (r.status != 0) return {"", "protoc failed (" + std::to_string(r.status) + "): " + r.err};
  return {r.out, ""};
}

}  // namespace prototest
