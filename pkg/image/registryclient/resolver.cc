/*
 * Turns a reference into a descriptor and a descriptor into a readable stream, over the HTTP API
 * of a registry. Resolve asks each configured host with a HEAD request and reads the manifest
 * itself only when the answer leaves the digest, size or media type open. Fetcher binds the first
 * host and the repository, and its Fetch returns a stream that sends its request at the first
 * read. All requests go through DoAuthorized with the client and authorizer of their host. The
 * schema-1 helpers serve the digest functions, because a signed manifest may be named by the
 * digest of its payload.
 */
#include "pkg/image/registryclient/resolver.h"

#include <openssl/evp.h>

#include "pkg/errors/errorf.h"
#include "pkg/image/registryclient/digest.h"
#include "pkg/image/registryclient/errors.h"
#include "pkg/image/registryclient/manifest.h"
#include "pkg/jsonio/reader.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/urlescape/urlescape.h"

namespace registryclient {
namespace {

// Cuts off parameters: "application/json ; charset=utf-8" becomes "application/json". Without a
// ";" find returns npos and the whole value stays. The case is kept, so later comparisons are
// exact.
std::string MediaTypeOf(const Response& r) {
  std::string ct = r.Headers.Get("Content-Type");
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  return ct;
}

// EVP_DecodeBlock knows only the standard alphabet and padded input, so both are restored first.
// It counts the padding as decoded zero bytes, which are cut off at the end: "Cn0" is padded to
// "Cn0=", decodes to 3 bytes and is cut to the 2 bytes "\n}". Invalid input gives an empty string.
std::string Base64URLDecode(std::string_view in) {
  std::string s(in);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return "";
  std::size_t pad = 0;
  for (auto it = s.rbegin(); it != s.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - std::min<std::size_t>(pad, n));
  return out;
}

// The payload of a signed schema-1 manifest: the body up to formatLength followed by formatTail,
// both from the first signature's protected header. Empty when the body is not signed.
std::string Schema1Payload(std::string_view body) {
  using Kind = jsonio::Value::Kind;
  jsonio::Value v;
  if (jsonio::Parse(body, &v) || v.kind() != Kind::Object) return "";
  jsonio::Cursor members(v);
  std::string_view name;
  jsonio::Value sigs;
  while (members.Next(&name, &sigs)) {
    jsonio::Value first;
    // The cursor made here reads one element, so only the first signature counts.
    if (name != "signatures" || sigs.kind() != Kind::Array || !jsonio::Cursor(sigs).Next(&first)) continue;
    jsonio::Cursor fields(first);
    std::string_view k;
    jsonio::Value prot;
    while (fields.Next(&k, &prot)) {
      if (k != "protected" || prot.kind() != Kind::String) continue;
      std::string header = Base64URLDecode(prot.Str());
      jsonio::Value hdr;
      if (jsonio::Parse(header, &hdr) || hdr.kind() != Kind::Object) return "";
      std::int64_t length = -1;
      std::string tail;
      jsonio::Cursor hc(hdr);
      std::string_view hk;
      jsonio::Value hv;
      while (hc.Next(&hk, &hv)) {
        if (hk == "formatLength" && hv.kind() == Kind::Int) length = hv.Int();
        // A value beyond the signed range turns negative here and is refused by the length check
        // below.
        if (hk == "formatLength" && hv.kind() == Kind::Uint) length = static_cast<std::int64_t>(hv.Uint());
        if (hk == "formatTail" && hv.kind() == Kind::String) tail = Base64URLDecode(hv.Str());
      }
      // length starts at -1, so a header without formatLength ends here too. The upper bound keeps
      // the payload from claiming more bytes than the body has.
      if (length < 0 || length > static_cast<std::int64_t>(body.size())) return "";
      return std::string(body.substr(0, static_cast<std::size_t>(length))) + tail;
    }
  }
  return "";
}

// Guesses the type from the body alone. A mediaType member wins over the shape; otherwise schema
// version 1 is split by the presence of signatures, and anything else by the presence of
// "manifests". Empty when the body is not a JSON object.
std::string DetectManifestMediaType(std::string_view body) {
  using Kind = jsonio::Value::Kind;
  jsonio::Value v;
  if (jsonio::Parse(body, &v) || v.kind() != Kind::Object) return "";
  std::string mediaType;
  std::uint64_t schema = 0;
  bool signatures = false, manifests = false;
  jsonio::Cursor members(v);
  std::string_view k;
  jsonio::Value val;
  while (members.Next(&k, &val)) {
    if (k == "mediaType" && val.kind() == Kind::String) mediaType = val.Str();
    if (k == "schemaVersion") schema = val.Uint();
    if (k == "signatures") signatures = true;
    if (k == "manifests") manifests = true;
  }
  if (!mediaType.empty()) return mediaType;
  if (schema == 1) return signatures ? kMediaTypeDockerSchema1Signed : kMediaTypeDockerSchema1;
  return manifests ? kMediaTypeOCIIndex : kMediaTypeOCIManifest;
}


// A blob stream that opens lazily at its offset, at the first read after creation or a seek: a
// plain GET at offset 0, else a GET with a Range header that must be answered with 206; 416 means
// the offset is at or past the end.
class BlobStream final : public ReadSeekCloser {
 public:
  BlobStream(RegistryHost host, std::string url, std::string accept, Context ctx)
      : host_(std::move(host)), url_(std::move(url)), accept_(std::move(accept)), ctx_(std::move(ctx)) {}
  ~BlobStream() override { Close().IgnoreError(); }

  // Sends the request for the current pos_ and keeps the response only once its status, and for a
  // range its start, have been checked. On an error resp_ stays unset, so the next Read sends a
  // new request.
  errors::Error Open(const Context& ctx) override {
    Request req;
    req.URL = url_;
    if (!accept_.empty()) req.Headers.Set("Accept", accept_);
    if (pos_ > 0) req.Headers.Set("Range", strfmt::Format("bytes=%d-", pos_));
    auto [resp, err] = DoAuthorized(ctx, *host_.Client, *host_.Authorizer, req);
    if (err) return err;
    int status = resp->StatusCode;
    if (status == 404) return errors::Annotate(ErrNotFound, strfmt::Format("content at %v not found", url_));
    // The offset is at or past the end, which is an end of file for the reader and not a failure.
    if (pos_ > 0 && status == 416) {
      eof_ = true;
      return {};
    }
    // A 200 carries the blob from byte 0; reading it as if it began at pos_ would return the wrong
    // bytes.
    if (pos_ > 0 && status == 200)
      return errors::Errorf("registry ignored the range request for %s at offset %d", url_, pos_);
    if (pos_ > 0 && status == 206) {
      // The start must be the one asked for: at offset 500, "bytes 500-999/1000" passes, while a
      // missing header or another start is refused.
      std::string cr = resp->Headers.Get("Content-Range");
      long long start = -1;
      if (std::sscanf(cr.c_str(), "bytes %lld-", &start) != 1 || start != pos_)
        return errors::Errorf("registry answered the range request for %s at offset %d with %q", url_, pos_, cr);
    } else if (status != 200) {
      return errors::Errorf("unexpected status code %v: %v", url_, resp->Status);
    }
    resp_ = std::move(resp);
    return {};
  }

  errors::Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override {
    if (eof_) return {0, {}};
    if (!resp_)
      if (auto err = Open(ctx_)) return {0, err};
    // Open may have met a 416, which sets eof_ and leaves resp_ null; without this second test the
    // next line would dereference it.
    if (eof_) return {0, {}};
    auto [k, err] = resp_->Read(buf, n);
    // Advanced even when the read also reports an error, so a request reopened later starts after
    // the bytes already delivered.
    pos_ += static_cast<std::int64_t>(k);
    return {k, err};
  }

  errors::Error Seek(std::int64_t offset) override {
    if (offset < 0) return errors::Errorf("negative offset %d", offset);
    // Seeking to the current position keeps the open response. Any other seek drops it, and the
    // next Read asks again from the new offset.
    if (offset == pos_ && (resp_ || eof_)) return {};
    if (resp_) resp_->Close();
    resp_.reset();
    eof_ = false;
    pos_ = offset;
    return {};
  }

  // Leaves pos_ alone. It may run more than once, as the destructor calls it again.
  errors::Error Close() override {
    if (resp_) resp_->Close();
    resp_.reset();
    return {};
  }

 private:
  RegistryHost host_;
  std::string url_;
  std::string accept_;
  Context ctx_;  // of the fetch: the requests sent at later reads are cancelled with it
  std::int64_t pos_ = 0;
  // Set by a 416 and cleared by a seek that moves; while it is set, Read returns 0 bytes without a
  // request.
  bool eof_ = false;
  std::unique_ptr<Response> resp_;
};

class RegistryFetcher final : public Fetcher {
 public:
  RegistryFetcher(RegistryHost host, std::string repository)
      : host_(std::move(host)), repository_(std::move(repository)) {}

  errors::Result<std::unique_ptr<ReadSeekCloser>> Fetch(const Context& ctx, const oci::Descriptor& desc) override {
    // Checked before the digest becomes part of the URL path.
    if (auto err = ValidateDigest(desc.Digest)) return {nullptr, err};
    // Registries serve manifests and blobs under different paths, and the media type of the
    // descriptor alone decides which one is asked.
    bool manifest = IsManifestMediaType(desc.MediaType);
    std::string url = host_.Scheme + "://" + host_.Host + "/v2/" + urlescape::EscapePath(repository_) +
                      (manifest ? "/manifests/" : "/blobs/") + urlescape::EscapePath(desc.Digest);
    // Nothing is sent before the first read: a reader that only looks at a blob's end then costs
    // one ranged request instead of a request for the whole blob as well.
    return {std::make_unique<BlobStream>(host_, url, manifest ? ManifestAccept() : "", ctx), errors::Error{}};
  }

 private:
  RegistryHost host_;
  std::string repository_;
};

}  // namespace

std::string RegistryAPIHost(const std::string& hostname) {
  return hostname == kDefaultRegistryDomain ? kDefaultRegistryAPIHost : hostname;
}

// The returned function holds its own shared pointers, so client and authorizer live as long as it
// does. It yields exactly one host for any name, with the same scheme for all.
HostsFunc ConfigureDefaultHosts(std::shared_ptr<HTTPClient> client, std::shared_ptr<Authorizer> auth, bool plainHTTP) {
  return [client, auth, plainHTTP](const std::string& hostname) {
    return errors::Result<std::vector<RegistryHost>>{
        {RegistryHost{client, auth, RegistryAPIHost(hostname), plainHTTP ? "http" : "https"}}, {}};
  };
}

// Has to name the types that IsManifestMediaType accepts: a type missing here is never asked for.
// The first operand is made a std::string because two C strings cannot be added.
std::string ManifestAccept() {
  return std::string(kMediaTypeDockerManifest) + ", " + kMediaTypeDockerManifestList + ", " + kMediaTypeOCIManifest +
         ", " + kMediaTypeOCIIndex + ", " + kMediaTypeDockerSchema1Signed + ", " + kMediaTypeDockerSchema1;
}

std::string ManifestDigest(std::string_view body) {
  std::string payload = Schema1Payload(body);
  return SHA256Digest(payload.empty() ? body : std::string_view(payload));
}

// The bytes as received are tried first, and only a mismatch leads to the schema-1 payload. A
// malformed digest is therefore reported as such, and a body that fits neither way keeps the first
// error.
errors::Error VerifyManifestDigest(std::string_view digest, std::string_view body) {
  errors::Error err = VerifyDigest(digest, body);
  if (!errors::Is(err, ErrDigestMismatch)) return err;
  std::string payload = Schema1Payload(body);
  if (!payload.empty() && !VerifyDigest(digest, payload)) return {};
  return err;
}

// Hosts are tried in order, and only a 404 to the HEAD request moves on to the next one; a
// transport error or another status ends the search. The descriptor comes from the response
// headers where they suffice, else from a GET of the same URL.
std::tuple<std::string, oci::Descriptor, errors::Error> Resolver::Resolve(const Context& ctx, const std::string& refText) {
  auto [ref, perr] = ParseReference(refText);
  if (perr) return {"", {}, perr};
  if (ref.Object.empty()) return {"", {}, errors::Errorf("%q: %w", refText, ErrObjectRequired)};
  auto [hosts, herr] = opts_->Hosts(ref.Hostname());
  if (herr) return {"", {}, herr};
  std::string digest = ref.Digest();
  // A digest wins over a tag: "t@sha256:..." asks for the digest. "t@" has an empty digest, so the
  // part before the "@" is used.
  std::string object = digest.empty() ? ref.Object.substr(0, ref.Object.find('@')) : digest;
  // Also the result when the host list is empty and the loop never runs.
  errors::Error lastErr = errors::Errorf("%s: %w", refText, ErrNotFound);
  for (const RegistryHost& host : hosts) {
    Request req;
    req.Method = "HEAD";
    req.URL = host.Scheme + "://" + host.Host + "/v2/" + urlescape::EscapePath(ref.Repository()) + "/manifests/" + urlescape::EscapePath(object);
    req.Headers.Set("Accept", ManifestAccept());
    auto [resp, err] = DoAuthorized(ctx, *host.Client, *host.Authorizer, req);
    if (err) return {"", {}, err};
    if (resp->StatusCode == 404) {
      lastErr = errors::Errorf("%s: %w", refText, ErrNotFound);
      continue;
    }
    if (resp->StatusCode != 200)
      return {"", {}, errors::Errorf("unexpected status from HEAD request to %s: %s", req.URL, resp->Status)};
    oci::Descriptor desc;
    desc.MediaType = MediaTypeOf(*resp);
    desc.Size = resp->ContentLength;
    std::string headerDigest = resp->Headers.Get("Docker-Content-Digest");
    resp->Close();
    // A registry that names another digest than the one asked for is refused before any of its
    // other headers are used.
    if (!digest.empty() && !headerDigest.empty() && headerDigest != digest)
      return {"", {}, errors::Errorf("registry names %s %s: %w", digest, headerDigest, ErrDigestMismatch)};
    desc.Digest = digest.empty() ? headerDigest : digest;
    if (desc.Digest.empty() || desc.Size < 0 || !IsManifestMediaType(desc.MediaType)) {
      // The HEAD answer is incomplete: the manifest itself tells what is missing.
      req.Method = "GET";
      auto [get, gerr] = DoAuthorized(ctx, *host.Client, *host.Authorizer, req);
      if (gerr) return {"", {}, gerr};
      if (get->StatusCode == 404) return {"", {}, errors::Errorf("%s: %w", refText, ErrNotFound)};
      if (get->StatusCode != 200)
        return {"", {}, errors::Errorf("unexpected status from GET request to %s: %s", req.URL, get->Status)};
      auto [body, rerr] = ReadAll(*get, kMaxMetadataSize);
      if (rerr) return {"", {}, rerr};
      std::string mt = MediaTypeOf(*get);
      desc.MediaType = IsManifestMediaType(mt) ? mt : DetectManifestMediaType(body);
      desc.Size = static_cast<std::int64_t>(body.size());
      // For a signed schema-1 body this is the digest of the payload, which the check below
      // accepts after the raw body fails to match.
      std::string computed = ManifestDigest(body);
      if (desc.Digest.empty()) desc.Digest = computed;
      if (auto verr = VerifyManifestDigest(desc.Digest, body)) return {"", {}, errors::Errorf("%s: %w", refText, verr)};
    }
    // Needed because a digest taken from the HEAD headers has not been through any check of its
    // form yet.
    if (auto verr = ValidateDigest(desc.Digest)) return {"", {}, errors::Errorf("%s: %w", refText, verr)};
    return {refText, desc, {}};
  }
  return {"", {}, lastErr};
}

// The context goes unused, as no request is sent here. An object is not required either: the
// descriptor given to Fetch names the content, and the reference supplies only host and
// repository.
errors::Result<std::unique_ptr<Fetcher>> Resolver::Fetcher(const Context&, const std::string& refText) {
  auto [ref, perr] = ParseReference(refText);
  if (perr) return {nullptr, perr};
  auto [hosts, herr] = opts_->Hosts(ref.Hostname());
  if (herr) return {nullptr, herr};
  // Guards front() below, which is undefined on an empty vector.
  if (hosts.empty()) return {nullptr, errors::Errorf("%s: no registry host: %w", refText, ErrNotFound)};
  return {std::make_unique<RegistryFetcher>(hosts.front(), ref.Repository()), errors::Error{}};
}

}  // namespace registryclient
