/*
 * Converts between bytes and hex text, and runs protoc as a separate process to encode or decode
 * messages. Both protoc calls go through one helper that passes input and output through files in
 * a fresh temporary directory, then removes them. Failures come back as text in the second half of
 * the pair, with the first half empty.
 */
#include "test/proto/oracle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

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
  // The temporary stream closes at the end of this statement, so the input is fully written before
  // protoc opens it.
  std::ofstream(in, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  // The include paths are relative, so the result depends on the current directory.
  std::string cmd = std::string(PROTOC) + " -I. -Iprotocols/k8s " + args + " <" + in + " >" + out + " 2>" + err;
  int rc = std::system(cmd.c_str());
  // A return of -1 means no shell could be started; otherwise the exit code is taken out of the
  // wait status.
  Run r{rc == -1 ? -1 : WEXITSTATUS(rc), slurp(out), slurp(err)};
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
  // rmdir removes only an empty directory, so the three files go first.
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
  // Blanks are already gone, so pairs are formed across them: "0A 03 61" gives 10, 3, 97. An odd
  // last digit is dropped.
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
