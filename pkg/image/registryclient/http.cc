/*
 * Sends GET and HEAD requests through libcurl and hands each answer back as a stream.
 * HTTPClient::Do takes a Conn from the idle list, lets Transfer::Start configure it and waits for
 * the headers, once per redirect hop. Pump is the one loop that drives libcurl; WaitHeaders, Read
 * and Drain all go through it, and OnHeader and OnWrite run inside it to fill the status, headers
 * and body buffer. Body bytes therefore arrive only while a caller is in one of those methods.
 * Closing the Response ends its Transfer, whose Finish offers the Conn to the idle list again.
 */
#include "pkg/image/registryclient/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "pkg/ascii/ascii.h"
#include "pkg/curlload/curlload.h"
#include "pkg/errors/errorf.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/kvlog/kvlog.h"
#include "pkg/strfmt/strfmt.h"

namespace registryclient {
namespace {

// Only a running total: nothing else is ordered by it, so relaxed atomics are enough.
std::atomic<std::uint64_t> requestsSent{0};

// TLS 1.2 and 1.3 restricted to FIPS-approved algorithms: AES-GCM with ECDHE, the P-256 and P-384
// groups, RSA-PSS, RSA PKCS#1 and ECDSA signatures with SHA-2.
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384";
constexpr const char* kCiphers13 = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
// Given to libcurl in Start and set again on the SSL context in ConfigureSSLContext, so both
// places must keep using this one list.
constexpr const char* kGroups = "P-256:P-384";
constexpr const char* kSigAlgs =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:RSA+SHA256:RSA+SHA384:RSA+SHA512";

// Compared with the unread bytes only. A chunk that arrives below the mark is taken whole, so the
// buffer can go past it.
constexpr std::size_t kHighWater = 64 * 1024;  // body bytes buffered before the transfer pauses
constexpr int kMaxRedirects = 10;

// Line ends are removed only at the back, where a raw header line carries its CR LF; spaces and
// tabs go from both sides.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// Method name as it appears in a URLError: "GET" becomes "Get", "HEAD" becomes "Head", and an
// empty method counts as "Get".
std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  return method.substr(0, 1) + ascii::Lower(method.substr(1));
}

// The trusted roots and their source, shared by every connection of one client.
struct TLSSettings {
  bool skipVerify = false;
  bool emptySystemPool = false;  // the system pool could not be loaded
  // Owned here and freed by the destructor, so the struct must not be copied; it is shared through
  // a shared_ptr instead.
  std::vector<X509*> extra;      // certificates of RootCAs
  ~TLSSettings() {
    for (X509* c : extra) X509_free(c);
  }
};

// libcurl opens its sockets without close-on-exec: a program started meanwhile would hold them.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// libcurl calls this for each new TLS context, after applying its own options and before the
// handshake. Any result other than CURLE_OK fails the connection, so a refused algorithm list
// never falls back to the library's defaults.
CURLcode ConfigureSSLContext(CURL*, void* sslctx, void* parm) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* tls = static_cast<TLSSettings*>(parm);
  if (SSL_CTX_set1_sigalgs_list(ctx, kSigAlgs) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CIPHER;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The store takes its own reference to each certificate, so the ones in TLSSettings stay valid
  // for the next connection.
  for (X509* c : tls->extra) X509_STORE_add_cert(store, c);  // a duplicate is harmless
  // OpenSSL queues errors per thread; one left over here could be mistaken for a failure of the
  // handshake that follows.
  ERR_clear_error();
  return CURLE_OK;
}

// The caller owns the returned certificates and must free them; the client stores them in
// TLSSettings, which does so. Text without a complete certificate block gives an empty list.
std::vector<X509*> ParsePEMCertificates(const std::string& pem) {
  std::vector<X509*> out;
  // Each certificate block on its own: blocks that are not certificates or do not parse are
  // skipped, the others still count.
  std::string_view rest = pem;
  const std::string_view begin = "-----BEGIN CERTIFICATE-----";
  const std::string_view end = "-----END CERTIFICATE-----";
  while (true) {
    auto b = rest.find(begin);
    if (b == std::string_view::npos) break;
    // The end marker is searched from the begin marker on, so a stray end marker earlier in the
    // text is ignored. A block that is never closed ends the scan.
    auto e = rest.find(end, b);
    if (e == std::string_view::npos) break;
    std::string block(rest.substr(b, e + end.size() - b));
    block += "\n";
    rest.remove_prefix(e + end.size());
    // The BIO reads block's memory in place, so block has to live until BIO_free.
    BIO* one = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (X509* c = PEM_read_bio_X509(one, nullptr, nullptr, nullptr)) out.push_back(c);
    BIO_free(one);
  }
  ERR_clear_error();
  return out;
}

std::string DefaultCAFile() {
  std::string path;
  if (CURL* e = curl_easy_init()) {
    char* p = nullptr;
    // The string belongs to the easy handle, so it is copied into path before the cleanup.
    if (curl_easy_getinfo(e, CURLINFO_CAINFO, &p) == CURLE_OK && p) path = p;
    curl_easy_cleanup(e);
  }
  if (path.empty()) path = X509_get_default_cert_file();
  return path;
}

// Only tests whether the default CA file loads: the store is thrown away, and the connections get
// their roots through libcurl. A failure makes the constructor set emptySystemPool.
errors::Error LoadSystemPool() {
  std::string file = DefaultCAFile();
  X509_STORE* s = X509_STORE_new();
  int ok = X509_STORE_load_file(s, file.c_str());
  X509_STORE_free(s);
  ERR_clear_error();
  if (ok != 1) return errors::Errorf("cannot load system certificates from %s", file);
  return {};
}

// One reusable connection: a multi handle (which holds the connection cache) and its easy handle.
struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Conn() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    // A Conn runs one transfer at a time, so one cached connection is all it can make use of.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Conn() {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
};

}  // namespace

struct HTTPClient::Impl {
  TransportConfig cfg;
  // Filled by the constructor and, like cfg, only read afterwards, which is why transfers use both
  // without taking mu.
  std::shared_ptr<TLSSettings> tls;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;

  // Takes the Conn returned last, or makes a new one when none is idle. The caller has it to
  // itself until Put, so the handles need no lock.
  std::unique_ptr<Conn> Get() {
    std::lock_guard<std::mutex> l(mu);
    if (idle.empty()) return std::make_unique<Conn>();
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  }
  void Put(std::unique_ptr<Conn> c) {
    std::lock_guard<std::mutex> l(mu);
    // With MaxIdleConns at 10, an eleventh returned Conn is not stored; it is destroyed with the
    // parameter, which closes its connection.
    if (static_cast<int>(idle.size()) < cfg.MaxIdleConns) idle.push_back(std::move(c));
  }
};

// One exchange on one connection: header parsing, body buffering with pause and resume.
class Transfer {
 public:
  // Holding the Impl by shared_ptr lets a Response be read and closed after its HTTPClient is
  // gone.
  Transfer(std::shared_ptr<HTTPClient::Impl> client, std::unique_ptr<Conn> conn, Context ctx)
      : client_(std::move(client)), conn_(std::move(conn)), ctx_(std::move(ctx)) {
    errbuf_[0] = 0;
  }
  ~Transfer() { Finish(); }

  // Must come first and only once per Transfer; WaitHeaders, Read and Drain then drive what it has
  // set up.
  errors::Error Start(const Request& req, const std::string& proxy);
  // Drives the transfer until the answer's headers are in (or it ended).
  void WaitHeaders() {
    Pump([this] { return headersDone_; });
  }
  // Reads body bytes; 0 at the end of the answer.
  errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n);
  // Reads a short rest of the answer to its end, so that its connection can serve again.
  void Drain(std::int64_t contentLength);
  void Finish();

  int status = 0;
  std::string statusText;
  Header headers;
  // Set by the blank line after a final answer's headers, or at the latest by the first body
  // bytes.
  bool headersDone_ = false;
  bool done = false;
  // Tells how the transfer ended; it has no meaning until done is set or a cancellation was
  // noticed.
  CURLcode result = CURLE_OK;
  std::string method, url;

  errors::Error TransferError() const;

 private:
  template <class Pred>
  void Pump(Pred ready);
  static size_t OnHeader(char* p, size_t sz, size_t n, void* ud);
  static size_t OnWrite(char* p, size_t sz, size_t n, void* ud);

  std::shared_ptr<HTTPClient::Impl> client_;
  std::unique_ptr<Conn> conn_;
  Context ctx_;
  bool cancelled_ = false;
  curl_slist* list_ = nullptr;
  // The easy handle is attached to the multi handle. It stays false when Start fails, so that
  // Finish does not remove a handle that was never added.
  bool added_ = false;
  bool paused_ = false;
  bool discard_ = false;
  std::string buf_;
  // The unread bytes are buf_ from pos_ to its end, so pos_ never exceeds buf_.size().
  std::size_t pos_ = 0;
  // libcurl writes here through a raw pointer, which Finish takes back before the Transfer goes
  // away.
  char errbuf_[CURL_ERROR_SIZE];
};

errors::Error Transfer::TransferError() const {
  // The error buffer has the more precise text, but libcurl does not fill it for every failure;
  // the general text for the result code stands in.
  std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (cancelled_) detail = "transfer cancelled";
  errors::Error cause;
  // Wrapping ErrUnexpectedEOF lets callers tell an answer cut short from other transport failures
  // with errors::Is.
  if (result == CURLE_PARTIAL_FILE) cause = errors::Errorf("%s: %w", detail, ErrUnexpectedEOF);
  else cause = errors::New(detail);
  bool cert = result == CURLE_PEER_FAILED_VERIFICATION;
  return errors::Error(std::make_shared<URLError>(OpName(method), url, cause, cert));
}

size_t Transfer::OnHeader(char* p, size_t sz, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, sz * n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after an interim 1xx one): start over.
    t->headers.Clear();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found" as statusText, and atoi stops at the space
    // to give status 404. A line without a space gives an empty text and status 0.
    std::string s = Trim(line);
    auto sp = s.find(' ');
    t->statusText = sp == std::string::npos ? "" : Trim(std::string_view(s).substr(sp + 1));
    t->status = std::atoi(t->statusText.c_str());
  } else if (line == "\r\n" || line == "\n") {
    // The blank line after an interim answer such as 100 does not count, so WaitHeaders goes on to
    // the final one.
    if (t->status >= 200) t->headersDone_ = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  // libcurl takes any other count as a failure and aborts the transfer, so ignored lines are
  // reported as consumed too.
  return sz * n;
}

size_t Transfer::OnWrite(char* p, size_t sz, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  t->headersDone_ = true;
  if (t->discard_) return sz * n;
  if (t->buf_.size() - t->pos_ >= kHighWater) {
    t->paused_ = true;
    // Pausing refuses the whole chunk: libcurl keeps it and delivers it again after the resume in
    // Pump, so nothing may be appended here.
    return CURL_WRITEFUNC_PAUSE;
  }
  // Everything has been read, so the buffer starts over and its memory is reused instead of
  // growing with the body.
  if (t->pos_ == t->buf_.size()) {
    t->buf_.clear();
    t->pos_ = 0;
  }
  t->buf_.append(p, sz * n);
  return sz * n;
}

// Runs the transfer until ready() holds, it ends or the context is cancelled. A true ready()
// returns at once without touching the network, so buffered bytes are served first.
template <class Pred>
void Transfer::Pump(Pred ready) {
  while (!ready() && !done) {
    if (ctx_.Cancelled()) {
      // Ended here, not by libcurl: removing the handle closes the connection.
      cancelled_ = done = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (paused_ && buf_.size() - pos_ < kHighWater) {
      paused_ = false;
      curl_easy_pause(conn_->easy, CURLPAUSE_CONT);
      // Resuming can call OnWrite at once with the chunk held back, which may already satisfy the
      // caller.
      if (ready()) break;
    }
    int running = 0;
    curl_multi_perform(conn_->multi, &running);
    int left = 0;
    // The result of a finished transfer comes only through this queue, so it is emptied after each
    // perform.
    while (CURLMsg* m = curl_multi_info_read(conn_->multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == conn_->easy) {
        done = true;
        result = m->data.result;
      }
    }
    if (ready() || done) break;
    // A context with a cancel descriptor wakes the poll as soon as that is readable; otherwise
    // cancellation is noticed within the 1000 ms limit.
    curl_waitfd cancel{ctx_.cancel ? ctx_.cancel->fd() : -1, CURL_WAIT_POLLIN, 0};
    curl_multi_poll(conn_->multi, cancel.fd >= 0 ? &cancel : nullptr, cancel.fd >= 0 ? 1 : 0, 1000, nullptr);
  }
}

errors::Error Transfer::Start(const Request& req, const std::string& proxy) {
  const TransportConfig& cfg = client_->cfg;
  CURL* e = conn_->easy;
  method = req.Method;
  url = req.URL;
  // Clears the options of the previous exchange, including its pointers to a Transfer that is
  // gone, but keeps live connections and the session cache.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Do follows redirects itself, so libcurl must hand them back as ordinary answers.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // NOBODY also tells libcurl not to wait for the body that a HEAD answer's Content-Length
  // describes.
  if (req.Method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  else curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  for (const auto& [name, value] : req.Headers.Fields())
    list_ = curl_slist_append(list_, (name + ": " + value).c_str());
  // libcurl keeps the pointer and does not copy the list, so it is freed only in Finish.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list_);
  // The proxy is always given explicitly, so libcurl never consults proxy environment variables.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Without this the proxy's own answer to CONNECT would reach OnHeader, and its 200 would set
  // headersDone_ before the server has answered.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl's connect phase covers both the TCP connection and the TLS handshake.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((cfg.ConnectTimeout + cfg.TLSHandshakeTimeout).count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(cfg.ExpectContinueTimeout.count()));
  // The option counts whole seconds: 90000 ms becomes 90.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(cfg.IdleConnTimeout.count() / 1000));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  // This is the lowest version accepted; TLS 1.3 remains available.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, kCiphers12);
  curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, kCiphers13);
  curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, kGroups);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &ConfigureSSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, client_->tls.get());
  // No CA store is cached between handshakes, so the extra roots are added to a newly built store
  // each time.
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (client_->tls->emptySystemPool) {
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  long verify = client_->tls->skipVerify ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  // The callbacks get this object by raw pointer, so a started Transfer must stay at its address;
  // Do keeps it in a unique_ptr.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  // Blobs arrive in reads of this size: fewer system calls than the default 16 KiB.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kHighWater));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  if (curl_multi_add_handle(conn_->multi, e) != CURLM_OK) return errors::New("cannot start HTTP transfer");
  added_ = true;
  requestsSent.fetch_add(1, std::memory_order_relaxed);
  return {};
}

// Returns up to n bytes as soon as some are there, without waiting for n. Buffered bytes come
// before a transport failure, but a cancellation wins over both.
errors::Result<std::size_t> Transfer::Read(std::uint8_t* buf, std::size_t n) {
  if (n == 0) return {0, {}};
  Pump([this] { return pos_ < buf_.size() || ctx_.Cancelled(); });
  if (ctx_.Cancelled()) {
    cancelled_ = true;
    result = CURLE_ABORTED_BY_CALLBACK;
    return {0, TransferError()};
  }
  if (pos_ < buf_.size()) {
    std::size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  if (result != CURLE_OK) return {0, TransferError()};
  return {0, {}};
}

// Removing an unfinished transfer closes its connection, so reading a short rest is cheaper than a
// new handshake. A stated length up to 65536 bytes qualifies; a larger or unstated one (-1) does
// not.
void Transfer::Drain(std::int64_t contentLength) {
  if (done || !headersDone_) return;
  bool small = method == "HEAD" || (contentLength >= 0 && contentLength <= static_cast<std::int64_t>(kHighWater));
  if (!small) return;
  // OnWrite now drops what arrives, and the emptied buffer lets Pump resume a paused transfer.
  discard_ = true;
  buf_.clear();
  pos_ = 0;
  Pump([] { return false; });
}

void Transfer::Finish() {
  // conn_ is empty once it has been handed back, so a second call does nothing.
  if (!conn_) return;
  if (added_) curl_multi_remove_handle(conn_->multi, conn_->easy);  // closes an unfinished connection
  added_ = false;
  curl_easy_setopt(conn_->easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(conn_->easy, CURLOPT_ERRORBUFFER, nullptr);
  // Freed only after the handle has been removed and its option cleared, as libcurl used the list
  // until then.
  if (list_) curl_slist_free_all(list_);
  list_ = nullptr;
  client_->Put(std::move(conn_));
}

Response::~Response() { Close(); }

errors::Result<std::size_t> Response::Read(std::uint8_t* buf, std::size_t n) {
  // Reading after Close looks like the end of the body, not an error.
  if (!transfer_) return {0, {}};
  return transfer_->Read(buf, n);
}

void Response::Close() {
  if (!transfer_) return;
  // Drain has to come before the reset, which destroys the Transfer and with it gives up the
  // connection.
  transfer_->Drain(ContentLength);
  transfer_.reset();
}

errors::Result<std::string> ReadAll(Response& r, std::size_t limit) {
  std::string out;
  // A stated length over the limit is refused before any body byte is read. The loop counts as
  // well, since the length may be unstated. A body of exactly limit bytes passes.
  if (r.ContentLength > static_cast<std::int64_t>(limit))
    return {"", errors::Errorf("answer of %d bytes exceeds the limit of %d bytes: %w", r.ContentLength, limit, ErrContentTooLarge)};
  std::uint8_t buf[32768];
  while (true) {
    auto [n, err] = r.Read(buf, sizeof buf);
    out.append(reinterpret_cast<const char*>(buf), n);
    if (out.size() > limit)
      return {"", errors::Errorf("answer exceeds the limit of %d bytes: %w", limit, ErrContentTooLarge)};
    if (err) return {"", err};
    if (n == 0) return {out, {}};
  }
}

HTTPClient::HTTPClient(TransportConfig cfg) : impl_(std::make_shared<Impl>()) {
  impl_->tls = std::make_shared<TLSSettings>();
  impl_->tls->skipVerify = cfg.InsecureSkipVerify;
  // Without RootCAs the extra list stays empty and libcurl's default roots apply. Neither failure
  // below stops construction; both are only logged.
  if (!cfg.RootCAs.empty()) {
    if (auto err = LoadSystemPool()) {
      kvlog::Errorf("Failed to get system cert pool. Attempting with empty pool. Err %v", err);
      impl_->tls->emptySystemPool = true;
    }
    impl_->tls->extra = ParsePEMCertificates(cfg.RootCAs);
    if (impl_->tls->extra.empty()) kvlog::Warnf("No certificates we parsed successfully from given additional CAs.");
  }
  // Moved last, because the lines above still read cfg.
  impl_->cfg = std::move(cfg);
}

HTTPClient::~HTTPClient() = default;

namespace {

// Other 3xx answers, such as 304, go back to the caller unchanged.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Resolves a Location header against the URL it came from; also yields both hosts.
errors::Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::string out;
  errors::Error err;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    err = errors::Errorf("bad redirect location %q", location);
  } else {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
      out = s;
      curl_free(s);
    } else {
      err = errors::Errorf("bad redirect location %q", location);
    }
  }
  curl_url_cleanup(u);
  return {out, err};
}

std::string HostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) out = h;
    if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && p) out += std::string(":") + p;
    curl_free(h);
    curl_free(p);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

errors::Result<std::unique_ptr<Response>> HTTPClient::Do(const Context& ctx, const Request& original) {
  Request req = original;
  // libcurl is loaded by the first request; without it no request can be made.
  if (auto err = curlload::Load())
    return {nullptr, errors::Error(std::make_shared<URLError>(OpName(req.Method), req.URL, err, false))};
  for (int hop = 0;; ++hop) {
    auto [proxy, perr] = ProxyFor(impl_->cfg.Proxy, req.URL);
    if (perr) return {nullptr, errors::Error(std::make_shared<URLError>(OpName(req.Method), req.URL, perr, false))};
    auto t = std::make_unique<Transfer>(impl_, impl_->Get(), ctx);
    if (auto err = t->Start(req, proxy)) return {nullptr, err};
    t->WaitHeaders();
    // The transfer ended or was cancelled before any final headers, so there is no answer to
    // return.
    if (!t->headersDone_) {
      if (t->result != CURLE_OK || !t->done) return {nullptr, t->TransferError()};
    }
    std::unique_ptr<Response> r(new Response());
    r->StatusCode = t->status;
    r->Status = t->statusText;
    r->Headers = t->headers;
    r->Req = req;
    r->SentAuthorization = !req.Headers.Get("Authorization").empty();
    std::string cl = r->Headers.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      // Only a plain non-negative number is accepted; "12abc" leaves ContentLength at -1, the same
      // as no header.
      if (end && *end == 0 && v >= 0) r->ContentLength = v;
    }
    r->transfer_ = std::move(t);
    std::string location = r->Headers.Get("Location");
    if (!IsRedirect(r->StatusCode) || location.empty()) return {std::move(r), errors::Error{}};
    // Hop 0 is the original request, so ten redirects are followed and the eleventh answer fails
    // if it redirects again.
    if (hop >= kMaxRedirects)
      return {nullptr, errors::Error(std::make_shared<URLError>(OpName(req.Method), req.URL,
                                                                 errors::New("stopped after 10 redirects"), false))};
    auto [next, lerr] = ResolveLocation(req.URL, location);
    if (lerr) return {nullptr, errors::Error(std::make_shared<URLError>(OpName(req.Method), req.URL, lerr, false))};
    // Gives the connection back before the next hop asks for one, so a redirect on the same host
    // can reuse it.
    r->Close();
    // Credentials stay with the host they were meant for.
    if (HostOf(next) != HostOf(req.URL)) req.Headers.Del("Authorization");
    // req carries over to the next hop, so an Authorization header dropped on the way stays
    // dropped, even if a later redirect returns to the first host.
    req.URL = next;
  }
}

std::uint64_t RequestsSent() { return requestsSent.load(std::memory_order_relaxed); }

}  // namespace registryclient
