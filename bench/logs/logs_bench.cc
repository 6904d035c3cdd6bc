// Helper of bench/logs/run.sh:
//   logs_bench gen DIR MiB                   writes a chain of five rotated files of 100-byte
//                                            records in DIR
//   logs_bench addpod UID DISK_UUID NAME...  prints, in hex, the AddPodRequest of pod "web" in
//                                            "default" whose containers NAME... never restarted
//   logs_bench limit SOCKET ROOT             the per-record limit: serves
//                                            /containerLogs/<ns>/<pod>/<container> from the chain
//                                            ROOT/<container>/0 on the unix socket SOCKET, each
//                                            record's text (and with ?timestamps=true its stored
//                                            time stamp and a blank before it) as a chunk of its
//                                            own in one write, and nothing more: no parsing of
//                                            time stamps, no options, no filters
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/logtail/logchain.h"
#include "pkg/listener/listener.h"
#include "pkg/task/task.h"
#include "test/wendle/requests.h"

namespace {

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// One chunk of data and then tail, in one write.
bool Chunk(int fd, std::string& buf, std::string_view data, std::string_view tail = {}) {
  char size[20];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size() + tail.size());
  buf.assign(size, static_cast<std::size_t>(n));
  buf.append(data);
  buf.append(tail);
  buf.append("\r\n");
  return WriteAll(fd, buf.data(), buf.size());
}

// Sends the chain's records, oldest file first.
bool SendChain(int fd, const std::string& dir, bool stamps) {
  std::vector<char> in(256 << 10);
  std::string carry, out;
  for (int f = logchain::kFiles - 1; f >= 0; --f) {
    int file = ::open((dir + "/" + std::to_string(f) + ".log").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) continue;
    for (ssize_t k; (k = ::read(file, in.data(), in.size())) > 0;) {
      std::string_view data(in.data(), static_cast<std::size_t>(k));
      while (!data.empty()) {
        std::size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
          carry.append(data);
          break;
        }
        std::string_view line = data.substr(0, nl + 1);
        data.remove_prefix(nl + 1);
        if (!carry.empty()) {
          carry.append(line);
          line = carry;
        }
        std::size_t bar = line.find('|');
        bool ok = bar == std::string_view::npos ||
                  ((!stamps || Chunk(fd, out, line.substr(0, bar), " ")) && Chunk(fd, out, line.substr(bar + 1)));
        carry.clear();
        if (!ok) {
          ::close(file);
          return false;
        }
      }
    }
    ::close(file);
  }
  return true;
}

void Serve(int fd, const std::string& root) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) {
      ::close(fd);
      return;
    }
    req.append(buf, static_cast<std::size_t>(k));
  }
  // "GET /containerLogs/<ns>/<pod>/<container>[?query] HTTP/1.1"
  std::string target = req.substr(req.find(' ') + 1);
  target = target.substr(0, target.find(' '));
  bool stamps = target.find("timestamps=true") != std::string::npos;
  target = target.substr(0, target.find('?'));
  std::string container = target.substr(target.rfind('/') + 1);
  static const char kHead[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n";
  if (WriteAll(fd, kHead, sizeof kHead - 1) && SendChain(fd, root + "/" + container + "/0", stamps)) {
    WriteAll(fd, "0\r\n\r\n", 5);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) {
    logchain::Generate(argv[2], std::stoull(argv[3]) << 20);
    return 0;
  }
  if (mode == "addpod" && argc >= 5) {
    wendletest::PodSpec pod{"web", "default", argv[2], {{"orlen-system-ephemeral-disk-uuid", argv[3]}}, {}};
    for (int i = 4; i < argc; ++i) pod.containers.emplace_back(argv[i], 0);
    for (unsigned char c : wendletest::AddPodRequest(pod)) std::printf("%02x", c);
    std::printf("\n");
    return 0;
  }
  if (mode != "limit" || argc != 4) {
    std::fprintf(stderr, "usage: logs_bench gen DIR MiB | addpod UID DISK_UUID NAME... | limit SOCKET ROOT\n");
    return 2;
  }
  std::string root = argv[3];
  auto [lfd, err] = listener::Unix(argv[2], SOMAXCONN);
  if (err) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    return 1;
  }
  for (;;) {
    int fd = ::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto [t, terr] = task::Start([fd, root] { Serve(fd, root); });
    if (terr) {
      ::close(fd);
      continue;
    }
    t.detach();
  }
}
