/*
 * Runs real and scripted registries on loopback ports, and makes the certificates, tokens, layers
 * and images that tests put in them. Run starts the external tools used for this, such as openssl,
 * umoci, skopeo and tar, and collects their output. FakeServer accepts connections on one thread
 * and serves each on its own, recording a request before passing it to the handler.
 * FakeRegistry::Handle answers such requests from its maps, while TokenServer wraps a FakeServer
 * that issues signed tokens for a Registry started with its RegistryConfig. Most setup functions
 * report failure through an error string that is empty on success, but Pusher throws.
 */
#include "test/registry/fixture.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "pkg/ascii/ascii.h"

namespace registrytest {

using filestest::ReadFile;
using filestest::TempDir;
using filestest::WriteFile;

namespace {

std::string Base64(const std::string& s, bool url) {
  // EVP_EncodeBlock writes four characters per started group of three bytes, plus a terminating
  // NUL. For 4 input bytes the buffer is 4 * 2 + 1 = 9 long, and the resize below cuts it to the 8
  // characters returned in n.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(n);
  // JWTs use the URL alphabet without padding, so '=' is dropped and '+' and '/' become '-' and
  // '_'.
  if (url) {
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

// Decodes one query value: "a%3Ab+c" becomes "a:b c". A '%' without two characters after it is
// copied as it stands, and one followed by something that isn't hex makes std::stoi throw.
std::string UrlDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Tries a new connection about every 50 ms until one succeeds or the limit passes. Success shows
// only that something listens on the port, which is why Registry::Start also checks that its own
// child is alive.
bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

// Runs argv[0], looked up in PATH, with stdinData as its input, and returns the exit code and what
// it wrote. The code is 127 when the program can't be executed and -1 when a pipe can't be made or
// a signal ended the child. argv must not be empty.
std::pair<int, std::string> Run(const std::vector<std::string>& argv, const std::string& stdinData) {
  int in[2], out[2];
  // Close-on-exec drops the original pipe ends in the child, while the copies dup2 makes stay
  // open. If the child kept in[1], it would hold its own input open and never see end of file.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return {-1, "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    // Error text joins the output so that callers can report it. For tar, and for filters that are
    // fed data, the output is the result itself, so their messages go to /dev/null instead.
    dup2(stdinData.empty() && argv[0] != "tar" ? out[1] : devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  // While the parent holds this write end, the read loop below can't reach end of file.
  close(out[1]);
  // Input is written on a second thread because a filter such as gzip produces output before it
  // has read everything. Writing it all first could block both sides once the two pipes are full.
  // Closing in[1] at the end tells the child that its input is complete.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < stdinData.size()) {
      ssize_t n = write(in[1], stdinData.data() + off, stdinData.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    close(in[1]);
  });
  std::string output;
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string SHA256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    // The high half of the byte comes first, so 0xa7 becomes "a7".
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

std::string Digest(const std::string& data) { return "sha256:" + SHA256Hex(data); }

// Creates a CA and a server certificate signed by it, valid for two days, as files in dir that
// start with name. The second value is empty on success. The files must outlive whatever server is
// started with the returned paths.
std::pair<Certificates, std::string> MakeCertificates(const std::string& dir, const std::string& name) {
  Certificates c;
  std::string ca = dir + "/" + name + "-ca";
  std::string srv = dir + "/" + name + "-server";
  WriteFile(srv + ".ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
  std::vector<std::vector<std::string>> steps = {
      {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ca + ".key"},
      {"openssl", "req", "-x509", "-new", "-key", ca + ".key", "-sha256", "-days", "2", "-subj", "/CN=" + name + " test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", ca + ".crt"},
      {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", srv + ".key"},
      {"openssl", "req", "-new", "-key", srv + ".key", "-subj", "/CN=127.0.0.1", "-out", srv + ".csr"},
      {"openssl", "x509", "-req", "-in", srv + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial", "-days",
       "2", "-sha256", "-extfile", srv + ".ext", "-out", srv + ".crt"},
  };
  // The order of the steps matters, as each reads keys or certificates written by earlier ones, so
  // the first failure ends the run.
  for (const auto& s : steps) {
    auto [rc, out] = Run(s);
    if (rc != 0) return {{}, "openssl failed: " + out};
  }
  c.caFile = ca + ".crt";
  c.caPEM = ReadFile(c.caFile);
  c.serverCert = srv + ".crt";
  c.serverKey = srv + ".key";
  return {c, ""};
}

// Port 0 lets the kernel choose, and getsockname reads the choice. The port is free again on
// return so that the registry can bind it, but it isn't reserved, which is one reason
// Registry::Start makes several attempts.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Makes up to three attempts, each with its own directory and port, and returns the first registry
// that accepts connections and is still running. Otherwise the pointer is null and the string
// holds the log of the last attempt.
std::pair<std::unique_ptr<Registry>, std::string> Registry::Start(const RegistryOptions& opts) {
  std::string lastError;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<Registry> r(new Registry());
    r->dir_ = std::make_unique<TempDir>("registry");
    if (r->dir_->path().empty()) return {nullptr, "cannot create a temporary directory"};
    r->port_ = FreePort();
    std::string cfg = "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\nstorage:\n  filesystem:\n    rootdirectory: " +
                      (*r->dir_ / "data") + "\n  delete:\n    enabled: true\nhttp:\n  addr: 127.0.0.1:" + std::to_string(r->port_) + "\n";
    // The tls block is indented as a child of http, so it has to be appended before any top-level
    // auth key.
    if (!opts.tlsCert.empty()) cfg += "  tls:\n    certificate: " + opts.tlsCert + "\n    key: " + opts.tlsKey + "\n";
    // This branch and the token branch each write a top-level auth key, so options should set at
    // most one of them.
    if (!opts.htpasswd.empty()) cfg += "auth:\n  htpasswd:\n    realm: test-realm\n    path: " + opts.htpasswd + "\n";
    if (opts.token)
      cfg += "auth:\n  token:\n    realm: " + opts.token->realm + "\n    service: " + opts.token->service + "\n    issuer: " +
             opts.token->issuer + "\n    rootcertbundle: " + opts.token->rootCertBundle + "\n";
    std::string cfgFile = *r->dir_ / "config.yml";
    std::string logFile = *r->dir_ / "registry.log";
    WriteFile(cfgFile, cfg);
    pid_t pid = fork();
    if (pid == 0) {
      // The registry must not outlive a test process that is killed (the forking thread is the
      // test's main thread, which lives as long as the process).
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execl("/usr/bin/docker-registry", "docker-registry", "serve", cfgFile.c_str(), nullptr);
      // _exit skips the exit handlers and stream buffers copied from the parent, which must not
      // run or be flushed twice.
      _exit(127);
    }
    // Stored before the wait, so that the destructor stops a child that runs but never opens its
    // port.
    r->pid_ = pid;
    if (WaitForPort(r->port_, std::chrono::seconds(15))) {
      int status;
      // A result of 0 means the child is still running. Without this check, a port taken by some
      // other process would pass for a started registry.
      if (waitpid(pid, &status, WNOHANG) == 0) return {std::move(r), ""};
    }
    lastError = "docker-registry did not start: " + ReadFile(logFile);
  }
  return {nullptr, lastError};
}

// Asks the registry to stop, polls for about two seconds (100 times 20 ms), then kills it. Setting
// pid_ to -1 marks the child as reaped and skips the kill. The directory is a member, so it
// outlasts this body and the process using it.
Registry::~Registry() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
}

// The socket is already listening and port_ is set when the constructor returns, so clients may
// connect at once. Connections made before the acceptor thread runs wait in the backlog.
FakeServer::FakeServer(Handler h) : handler_(std::move(h)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listenFd_, 64);
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      // The 100 ms timeout lets the loop notice stop_ even when no client ever connects; a
      // blocking accept would hang the destructor's join.
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The descriptor is listed before its thread starts, so Serve finds it there when it removes
      // it at the end.
      std::lock_guard<std::mutex> l(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

// The order matters. Joining the acceptor first means no connection can be added afterwards, and
// shutting the sockets down then wakes threads blocked in recv so that they can be joined.
FakeServer::~FakeServer() {
  stop_ = true;
  acceptor_.join();
  {
    // The lock has to be released before the joins, because Serve takes mu_ on its way out and
    // would otherwise deadlock. Sockets are only shut down here, as each Serve closes its own.
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns_) t.join();
  close(listenFd_);
}

// Returns a copy taken under the lock, since connection threads may still be appending.
std::vector<FakeServer::Request> FakeServer::Requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

// Serves requests on one connection until the peer leaves, a reply asks to close or hold, or the
// server stops. Bytes received beyond the current request stay in buf for the next round, so
// requests sent back to back are handled in order.
void FakeServer::Serve(int fd) {
  std::string buf;
  char chunk[8192];
  while (!stop_) {
    auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    std::string head = buf.substr(0, end);
    // The extra 4 removes the blank line "\r\n\r\n" that ended the head.
    buf.erase(0, end + 4);
    Request req;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    first >> req.method >> req.target;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Names are stored in lower case, so handlers look them up that way whatever the client's
      // spelling.
      std::string name = ascii::Lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Repeated header lines combine into one value, in order.
      auto [it, added] = req.headers.emplace(name, value);
      if (!added) it->second += ", " + value;
    }
    // The body is read and dropped, and isn't recorded. Left in buf, it would be parsed as the
    // start of the next request.
    if (auto cl = req.Header("content-length"); !cl.empty()) {
      std::size_t want = std::stoul(cl);
      while (buf.size() < want) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      buf.erase(0, std::min(want, buf.size()));
    }
    {
      // Recording comes before the reply, so a test that has its answer will find the request in
      // Requests(). The lock is released before the handler runs, so handlers can run at the same
      // time on several connections and must guard their own state.
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
    }
    Reply r = handler_(req);
    std::size_t off = 0;
    while (off < r.raw.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
      // up into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = send(fd, r.raw.data() + off, r.raw.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // A held connection stays open without further replies: input is discarded until the peer
    // closes or the destructor shuts the socket down.
    if (r.hold) {
      char c;
      while (!stop_ && recv(fd, &c, 1, 0) > 0) {
      }
      break;
    }
    if (r.close) break;
  }
  shutdown(fd, SHUT_RDWR);
  // Removing and closing under one lock keeps the destructor from shutting down a descriptor
  // number that has been closed and reused.
  std::lock_guard<std::mutex> l(mu_);
  std::erase(fds_, fd);
  close(fd);
}

// Builds a complete raw response: "200 OK" with body "hi" gets "Content-Length: 2", a blank line
// and then "hi". Pass contentLength as false when the headers already give a length, as for HEAD,
// where the length describes a body that isn't sent.
std::string FakeServer::Answer(const std::string& status, const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string& body, bool contentLength) {
  std::string out = "HTTP/1.1 " + status + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  if (contentLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

FakeServer::Reply FakeRegistry::Handle(const FakeServer::Request& r) {
  // A reply from the fault hook replaces the normal one. It runs before mu is taken, so the hook
  // may lock mu itself.
  if (fault)
    if (auto reply = fault(r)) return *reply;
  auto m = r.target.find("/manifests/");
  auto b = r.target.find("/blobs/");
  std::unique_lock<std::mutex> l(mu);
  if (m != std::string::npos) {
    // 11 is the length of "/manifests/", so "/v2/app/manifests/v1" looks up "v1". The repository
    // name plays no part in the lookup.
    auto it = manifests.find(r.target.substr(m + 11));
    if (it == manifests.end()) return {FakeServer::Answer("404 Not Found", {}, "{}")};
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", it->second.mediaType},
                                                          {"Docker-Content-Digest", it->second.digest}};
    if (r.method == "HEAD") {
      h.emplace_back("Content-Length", std::to_string(it->second.body.size()));
      return {FakeServer::Answer("200 OK", h, "", false)};
    }
    return {FakeServer::Answer("200 OK", h, it->second.body)};
  }
  if (b != std::string::npos) {
    auto it = blobs.find(r.target.substr(b + 7));
    if (it == blobs.end()) return {FakeServer::Answer("404 Not Found", {}, "{}")};
    // The copy lets the lock go before the delay below. Holding it would serialize downloads, and
    // maxInflight could never exceed 1.
    const std::string data = it->second;
    l.unlock();
    if (r.method == "HEAD")
      return {FakeServer::Answer("200 OK", {{"Content-Length", std::to_string(data.size())}}, "", false)};
    // Counts the GETs that are inside the delay at the same moment; sending the reply isn't
    // included.
    int now = ++inflight;
    // Raises maxInflight to now without a lock. When another thread gets in first, the failed
    // exchange reloads prev: with now 2 and a stored 3, the test 2 > 3 fails and the larger value
    // stays.
    for (int prev = maxInflight.load(); now > prev && !maxInflight.compare_exchange_weak(prev, now);) {
    }
    if (blobDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(blobDelayMs));
    --inflight;
    std::string range = r.Header("range");
    if (!range.empty()) {
      // Skips the 6 characters of "bytes=", and stoul stops at the dash, so "bytes=100-" gives
      // 100. An end position isn't read; the reply runs to the end of the blob.
      std::size_t off = std::stoul(range.substr(6));
      if (off >= data.size())
        return {FakeServer::Answer("416 Requested Range Not Satisfiable", {}, "")};
      // The last position in Content-Range is inclusive: offset 4 of a 10-byte blob gives "bytes
      // 4-9/10" and 6 bytes.
      return {FakeServer::Answer("206 Partial Content",
                                 {{"Content-Range", "bytes " + std::to_string(off) + "-" + std::to_string(data.size() - 1) +
                                                        "/" + std::to_string(data.size())}},
                                 data.substr(off))};
    }
    return {FakeServer::Answer("200 OK", {}, data)};
  }
  return {FakeServer::Answer("404 Not Found", {}, "{}")};
}

// Stores a gzip layer for each tar, in the given order, then a config and a manifest under tag.
// Returns the config's digest, and copies the manifest text to manifestOut unless that is null.
std::string AddImage(FakeRegistry& reg, const std::string& tag, const std::vector<std::string>& tars,
                     std::string* manifestOut) {
  std::string layers, ids;
  for (const auto& tar : tars) {
    std::string gz = Gzip(tar);
    std::string d = reg.AddBlob(gz);
    layers += std::string(layers.empty() ? "" : ",") + "{\"mediaType\":\"application/vnd.docker.image.rootfs.diff.tar.gzip\"," +
              "\"digest\":\"" + d + "\",\"size\":" + std::to_string(gz.size()) + "}";
    // diff_ids are digests of the uncompressed tars, whereas the manifest's layer entries use the
    // digest and size of the gzip data. Both lists must keep the same order.
    ids += std::string(ids.empty() ? "\"" : ",\"") + Digest(tar) + "\"";
  }
  std::string config = "{\"config\":{\"Cmd\":[\"run\"]},\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[" + ids + "]}}";
  std::string cd = reg.AddBlob(config);
  std::string manifest = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kDockerManifest) +
                         "\",\"config\":{\"mediaType\":\"application/vnd.docker.container.image.v1+json\",\"digest\":\"" + cd +
                         "\",\"size\":" + std::to_string(config.size()) + "},\"layers\":[" + layers + "]}";
  reg.AddManifest(tag, manifest, kDockerManifest);
  if (manifestOut) *manifestOut = manifest;
  return cd;
}

// Creates a P-256 key and a self-signed certificate in dir, then serves tokens signed with that
// key. The registry gets the PEM certificate as its root bundle, and each token carries the DER
// form. On failure the pointer is null and the string tells why.
std::pair<std::unique_ptr<TokenServer>, std::string> TokenServer::Start(const std::string& dir, const std::string& user,
                                                                        const std::string& password, const std::string&) {
  std::unique_ptr<TokenServer> t(new TokenServer());
  t->user_ = user;
  t->password_ = password;
  std::string key = dir + "/token.key";
  t->certFile_ = dir + "/token.crt";
  for (const auto& s : std::vector<std::vector<std::string>>{
           {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key},
           {"openssl", "req", "-x509", "-new", "-key", key, "-sha256", "-days", "2", "-subj", "/CN=token signer", "-out",
            t->certFile_},
           {"openssl", "x509", "-in", t->certFile_, "-outform", "DER", "-out", dir + "/token.der"}}) {
    auto [rc, out] = Run(s);
    if (rc != 0) return {nullptr, "openssl failed: " + out};
  }
  t->keyPEM_ = ReadFile(key);
  t->certDER_ = ReadFile(dir + "/token.der");
  // The handler keeps a plain pointer to the object that owns its server. Returning t moves only
  // the unique_ptr, so the address stays valid.
  TokenServer* self = t.get();
  t->server_ = std::make_unique<FakeServer>([self](const FakeServer::Request& req) -> FakeServer::Reply {
    // Counts refused requests too, and also supplies the changing part of the token's jti.
    self->tokenRequests_++;
    // An empty user turns the credential check off.
    if (!self->user_.empty()) {
      std::string want = "Basic " + Base64(self->user_ + ":" + self->password_, false);
      if (req.Header("authorization") != want)
        return {FakeServer::Answer("401 Unauthorized", {{"Content-Type", "application/json"}}, "{\"details\":\"bad credentials\"}")};
    }
    // Grant every scope asked for.
    std::string access;
    std::string query = req.target.substr(req.target.find('?') == std::string::npos ? req.target.size() : req.target.find('?') + 1);
    std::istringstream params(query);
    std::string kv;
    while (std::getline(params, kv, '&')) {
      if (kv.rfind("scope=", 0) != 0) continue;
      std::string scope = UrlDecode(kv.substr(6));
      // Splits at the first and last colon, so a name may contain colons itself:
      // "repository:localhost:5000/app:pull" gives the name "localhost:5000/app". Scopes with
      // fewer than two colons are skipped, and the requested actions are ignored in favour of pull
      // and push.
      auto c1 = scope.find(':'), c2 = scope.rfind(':');
      if (c1 == std::string::npos || c1 == c2) continue;
      if (!access.empty()) access += ",";
      access += "{\"type\":\"" + scope.substr(0, c1) + "\",\"name\":\"" + scope.substr(c1 + 1, c2 - c1 - 1) +
                "\",\"actions\":[\"pull\",\"push\"]}";
    }
    long now = static_cast<long>(time(nullptr));
    // iss and aud must equal the issuer and service in RegistryConfig, or the registry rejects the
    // token. With now at 1000 the token is valid from 940 to 1600; the early start tolerates small
    // clock differences, and 600 matches expires_in below.
    std::string claims = "{\"iss\":\"test-issuer\",\"sub\":\"" + self->user_ + "\",\"aud\":\"test-registry\",\"exp\":" +
                         std::to_string(now + 600) + ",\"nbf\":" + std::to_string(now - 60) + ",\"iat\":" +
                         std::to_string(now) + ",\"jti\":\"" + std::to_string(now) + "-" +
                         std::to_string(self->tokenRequests_.load()) + "\",\"access\":[" + access + "]}";
    std::string token = self->Sign(claims);
    return {FakeServer::Answer("200 OK", {{"Content-Type", "application/json"}},
                               "{\"token\":\"" + token + "\",\"expires_in\":600}")};
  });
  return {std::move(t), ""};
}

TokenServer::~TokenServer() = default;

std::string TokenServer::Realm() const { return "http://" + server_->Host() + "/token"; }

RegistryOptions::Token TokenServer::RegistryConfig() const {
  return {Realm(), "test-registry", "test-issuer", certFile_};
}

// Returns a compact JWS: header, claims and signature, joined by dots. The three parts use
// unpadded base64url, but the certificate inside x5c must be standard base64, hence the two modes
// of Base64.
std::string TokenServer::Sign(const std::string& claims) const {
  std::string header = "{\"typ\":\"JWT\",\"alg\":\"ES256\",\"x5c\":[\"" + Base64(certDER_, false) + "\"]}";
  std::string input = Base64(header, true) + "." + Base64(claims, true);
  BIO* bio = BIO_new_mem_buf(keyPEM_.data(), static_cast<int>(keyPEM_.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
  std::size_t len = 0;
  // With no output buffer this call only reports the largest possible signature size. The second
  // call signs and sets len to the real size, which varies with DER, so der is trimmed afterwards.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string der(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  der.resize(len);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // JWS wants the raw r || s form of the signature.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  // ES256 needs exactly 32 bytes for each of r and s. BN_bn2binpad adds leading zeros to shorter
  // numbers, which keeps s at offset 32.
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return input + "." + Base64(raw, true);
}

namespace {

// Appends body or header data to the string in ud. libcurl aborts the transfer unless the full
// byte count is returned.
size_t Collect(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

// status stays 0 when no response arrives, so the callers' checks for 201 and 202 also catch
// connection failures.
struct CurlResult {
  long status = 0;
  std::string location;
  std::string body;
};

CurlResult CurlDo(const std::string& method, const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers, const std::string& user, const std::string& password) {
  CURL* e = curl_easy_init();
  CurlResult r;
  std::string hdrs;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (method != "GET") {
    // libcurl doesn't copy this buffer, so body must live until the transfer ends. The explicit
    // size lets blobs contain NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // libcurl copies string options, so the temporary may go away after the call.
  if (!user.empty()) curl_easy_setopt(e, CURLOPT_USERPWD, (user + ":" + password).c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Collect);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hdrs);
  curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  char* loc = nullptr;
  std::istringstream ls(hdrs);
  std::string line;
  while (std::getline(ls, line)) {
    // Header names are matched in any case, and 9 is the length of "location:". The loops below
    // strip leading spaces and the line ending. If several responses carry the header, the last
    // one wins.
    if (line.size() > 9 && ascii::HasPrefixFold(line, "location:")) {
      r.location = line.substr(9);
      while (!r.location.empty() && (r.location.front() == ' ')) r.location.erase(0, 1);
      while (!r.location.empty() && (r.location.back() == '\r' || r.location.back() == '\n')) r.location.pop_back();
    }
  }
  (void)loc;
  // The transfer uses the list without copying it, so it is freed only afterwards.
  curl_slist_free_all(list);
  curl_easy_cleanup(e);
  return r;
}

}  // namespace

// Uploads in two steps: a POST opens an upload and answers 202 with its location, then one PUT
// sends all the data with its digest and must get 201. Any other status throws with the server's
// reply.
std::string Pusher::PushBlob(const std::string& repo, const std::string& data) {
  std::string digest = Digest(data);
  auto start = CurlDo("POST", "http://" + host + "/v2/" + repo + "/blobs/uploads/", "", {}, user, password);
  if (start.status != 202) throw std::runtime_error("blob upload start failed: " + std::to_string(start.status) + start.body);
  std::string loc = start.location;
  // The location may be a bare path, which needs the host in front.
  if (loc.rfind("http", 0) != 0) loc = "http://" + host + loc;
  // A location that already has a query gets "&digest=" and others "?digest=", so upload state in
  // the query is kept.
  loc += (loc.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
  auto put = CurlDo("PUT", loc, data, {"Content-Type: application/octet-stream"}, user, password);
  if (put.status != 201) throw std::runtime_error("blob upload failed: " + std::to_string(put.status) + put.body);
  return digest;
}

// Stores body under ref and returns the digest computed here from the same bytes. Push the blobs
// it refers to first, since a registry may refuse a manifest that names unknown ones.
std::string Pusher::PushManifest(const std::string& repo, const std::string& ref, const std::string& mediaType,
                                 const std::string& body) {
  auto put = CurlDo("PUT", "http://" + host + "/v2/" + repo + "/manifests/" + ref, body, {"Content-Type: " + mediaType}, user,
                    password);
  if (put.status != 201) throw std::runtime_error("manifest upload failed: " + std::to_string(put.status) + put.body);
  return Digest(body);
}

// Builds an image in an OCI layout with umoci and returns an empty string, or the failing step and
// its output. Each file map in spec.layers becomes one layer on top of those before it.
std::string BuildImage(const std::string& layoutDir, const std::string& tag, const ImageSpec& spec) {
  struct stat st;
  // The layout is initialized only when the path doesn't exist, so several tags can share one.
  if (stat(layoutDir.c_str(), &st) != 0) {
    auto [rc, out] = Run({"umoci", "init", "--layout", layoutDir});
    if (rc) return "umoci init: " + out;
  }
  std::string image = layoutDir + ":" + tag;
  if (auto [rc, out] = Run({"umoci", "new", "--image", image}); rc) return "umoci new: " + out;
  for (const auto& files : spec.layers) {
    // Every layer gets a new bundle, because repack records what changed since the unpack. The
    // bundle is removed at the end of each round.
    TempDir work("umoci-bundle");
    std::string bundle = work / "bundle";
    if (auto [rc, out] = Run({"umoci", "unpack", "--image", image, bundle}); rc) return "umoci unpack: " + out;
    for (const auto& [path, data] : files) {
      std::string full = bundle + "/rootfs/" + path;
      // Creates the parent directory: for "etc/app.conf" this is rootfs/etc in the bundle.
      Run({"mkdir", "-p", full.substr(0, full.rfind('/'))});
      WriteFile(full, data);
    }
    if (auto [rc, out] = Run({"umoci", "repack", "--image", image, bundle}); rc) return "umoci repack: " + out;
  }
  std::vector<std::string> cfg = {"umoci", "config", "--image", image, "--architecture", spec.architecture, "--os", spec.os};
  // Each word gets its own flag, so arguments with spaces stay whole.
  for (const auto& c : spec.cmd) cfg.insert(cfg.end(), {"--config.cmd", c});
  for (const auto& e : spec.env) cfg.insert(cfg.end(), {"--config.env", e});
  if (auto [rc, out] = Run(cfg); rc) return "umoci config: " + out;
  return "";
}

std::string PushImage(const std::string& layoutDir, const std::string& tag, const std::string& dest, const std::string& format,
                      const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"skopeo", "copy", "--quiet"};
  // Extra options go in before the source and destination. An empty format leaves the manifest
  // type to skopeo.
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!format.empty()) argv.insert(argv.end(), {"--format", format});
  argv.push_back("oci:" + layoutDir + ":" + tag);
  argv.push_back("docker://" + dest);
  auto [rc, out] = Run(argv);
  return rc ? "skopeo copy: " + out : "";
}

std::string MakeTar(const std::map<std::string, std::string>& files) {
  TempDir dir("tar-src");
  for (const auto& [path, data] : files) {
    std::string full = dir / path;
    Run({"mkdir", "-p", full.substr(0, full.rfind('/'))});
    WriteFile(full, data);
  }
  // Sorted names and fixed times and owners keep these from changing the archive's digest between
  // runs. The archive comes back as Run's output, which is why Run keeps tar's messages out of it.
  auto [rc, out] = Run({"tar", "-C", dir.path(), "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner",
                        "-cf", "-", "."});
  return out;
}

// -n leaves the name and timestamp out of the gzip header, so equal input gives an equal digest
// with the same gzip.
std::string Gzip(const std::string& data) { return Run({"gzip", "-n", "-c"}, data).second; }
std::string Zstd(const std::string& data) { return Run({"zstd", "-q", "-c"}, data).second; }

}  // namespace registrytest
