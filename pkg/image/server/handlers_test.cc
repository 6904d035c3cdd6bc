/*
 * Drives the handlers over HTTP through the real router and a test server, with Fakes answering
 * the outward calls. A test sets the results the fakes give, posts a body, then compares the
 * answer, the recorded calls in their order and the captured log lines. The fixture ties these
 * together: the router's operations point back into its Fakes, so results changed between two
 * requests take effect at the next one. Taking the log also empties it, which lets a test check
 * each request by itself.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "pkg/errors/errorf.h"
#include "pkg/image/server/server.h"
#include "pkg/jsonio/reader.h"
#include "test/http/testserver.h"
#include "test/pellum/logcapture.h"

namespace server {
namespace {

using httptest::Response;
using httptest::RoundTrip;
using pellumtest::Entry;
using namespace std::chrono_literals;

// Listed in the fake DiskProtocolError, so an error wrapping it is answered as type 7 with this
// text alone, without the annotation around it.
const errors::Error ErrFakeSentinel = errors::New("Unsupported Filesystem Type");

// Every outward call the handlers make, answered by the test and recorded.
struct Fakes {
  // Held in Call around each append. Tests compare calls once the answer has arrived, when the
  // handler has made its last recorded call.
  std::mutex mu;
  std::vector<std::string> calls;
  protocol::ResolvedImageData resolved;
  errors::Error imageErr;
  // With this default, a test that sets only imageErr takes the traceroute path.
  protocol::ErrorType imageClass = protocol::ErrorTypeNetwork;
  errors::Error hostErr;
  // Runs inside LogTraceroute, on the handler's side, so that a test can hold the handler there.
  std::function<void()> duringTraceroute;
  std::map<std::string, errors::Error> diskErr;  // by device or mount path
  errors::Error netErr;
  protocol::NetConfigResult netResult;
  // Specs given to SetSysNetConfig, kept apart from calls; its size shows whether a configuration
  // was stored.
  std::vector<protocol::NetConfigSpec> stored;
  protocol::TransportConfig lastTransport;

  void Call(const std::string& c) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(c);
  }

  // The lambdas and the clients they make keep a pointer to this object, so it must stay in place
  // and outlive the returned record and whatever holds it.
  Operations Ops() {
    struct Client : ImageClient {
      Fakes* f;
      std::string image;
      errors::Result<protocol::ResolvedImageData> ResolveImage() override {
        f->Call("ResolveImage " + image);
        return {f->resolved, f->imageErr};
      }
      errors::Error PullImageLayers(const std::string& target, const std::vector<protocol::Layer>& layers) override {
        // Records the number of layers, not their content. An empty target leaves two spaces in a
        // row in the recorded call.
        f->Call(strfmt::Format("PullImageLayers %s %s %d", image, target, layers.size()));
        return f->imageErr;
      }
    };
    Operations ops;
    ops.NewClient = [this](const protocol::TransportConfig& t, const std::string& image) {
      lastTransport = t;
      auto c = std::make_unique<Client>();
      c->f = this;
      c->image = image;
      return c;
    };
    // The class is whatever the test chose and the message is the whole error text; the disk and
    // network mappings below go through MapModuleError instead.
    ops.ImageProtocolError = [this](const errors::Error& e) { return std::make_pair(imageClass, e.Text()); };
    ops.GetHostNameFromImageRef = [this](const std::string& image) {
      Call("GetHostNameFromImageRef " + image);
      // The host is returned even together with an error, so a handler that skipped the error
      // check would show up as a LogTraceroute call.
      return errors::Result(std::string("registry.test:5000"), hostErr);
    };
    ops.LogTraceroute = [this](const std::string& host) {
      Call("LogTraceroute " + host);
      if (duringTraceroute) duringTraceroute();
    };
    ops.FormatAndMount = [this](const protocol::DiskMountInfo& d) {
      Call("FormatAndMount " + d.Device);
      // Indexing adds an empty error for an unknown key, so a device without an entry succeeds.
      // Unmount relies on the same.
      return diskErr[d.Device];
    };
    ops.Unmount = [this](const std::string& p) {
      Call("Unmount " + p);
      return diskErr[p];
    };
    ops.DiskProtocolError = [](const errors::Error& e) { return protocol::MapModuleError(e, {ErrFakeSentinel}); };
    ops.ApplyNetConfig = [this](const std::vector<std::string>& servers, const std::vector<std::string>& domains,
                                const std::vector<protocol::IPConfig>& mapping) {
      Call(strfmt::Format("ApplyNetConfig %v %v %d", servers, domains, mapping.size()));
      return errors::Result(netResult, netErr);
    };
    ops.SetSysNetConfig = [this](const protocol::NetConfigSpec& s) { stored.push_back(s); };
    ops.ShutdownNet = [this] {
      Call("ShutdownNet");
      return netErr;
    };
    ops.NetProtocolError = [](const errors::Error& e) { return protocol::MapModuleError(e, {errors::ErrInvalidIPAddrFormat}); };
    return ops;
  }
};

// The type starts at -1, which no test expects, so a body that does not parse or lacks a type
// fails the comparison that follows.
struct ErrorBody {
  std::int64_t type = -1;
  std::string msg;
};

ErrorBody ParseErrorBody(const std::string& body) {
  ErrorBody out;
  jsonio::Value v;
  // Error answers end in a newline after the JSON, while a success body ends at its closing brace,
  // as ResolveSuccess checks.
  EXPECT_TRUE(body.ends_with("}\n")) << body;
  if (jsonio::Parse(body, &v)) return out;
  // The visitor never fails.
  v.ForEachMember([&](std::string_view k, const jsonio::Value& m) {
    if (k == "type") out.type = static_cast<std::int64_t>(m.Uint());
    if (k == "msg") out.msg = m.Str();
    return errors::Error{};
  }).IgnoreError();
  return out;
}

class HandlersTest : public ::testing::Test {
 protected:
  // The variable is cleared before and after each test, so that neither the caller's environment
  // nor an earlier test decides whether a traceroute runs.
  HandlersTest() : router_(SetupHTTPHandlers(fakes_.Ops())), server_(router_->AsHandler(), {}, "handlers") {
    unsetenv("DEBUG_TRACEROUTE");
  }
  ~HandlersTest() override { unsetenv("DEBUG_TRACEROUTE"); }

  Response Post(const std::string& path, const std::string& body) { return RoundTrip(server_.path(), "POST", path, body); }

  // The body is JSON, yet the answer is labelled plain text with sniffing turned off. The type and
  // message are compared after parsing, so the order of the keys does not matter.
  void ExpectErrorAnswer(const Response& r, int status, std::int64_t type, const std::string& msg) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r.header.Has("Content-Length"));
    ErrorBody e = ParseErrorBody(r.body);
    EXPECT_EQ(e.type, type);
    EXPECT_EQ(e.msg, msg);
  }

  // The order of these members matters: router_ is built from fakes_ and server_ from router_.
  // Destruction runs the other way, so the server goes before the objects its handlers use.
  pellumtest::LogCapture log_;
  Fakes fakes_;
  std::unique_ptr<httpserver::Router> router_;
  httptest::TestServer server_;
};

TEST_F(HandlersTest, Routes) {
  // The path exists but only for POST, hence 405 and not the 404 that an unknown path gets.
  auto get = RoundTrip(server_.path(), "GET", "/image/resolve");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "");
  auto unknown = Post("/image", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  // A doubled slash is redirected to the cleaned path and not served directly.
  auto doubled = Post("/image//resolve", "{}");
  EXPECT_EQ(doubled.status, 301);
  EXPECT_EQ(doubled.header.Get("Location"), "/image/resolve");
  EXPECT_EQ(RoundTrip(server_.path(), "GET", "/debug/pprof/cmdline").status, 200);
  // None of these requests may reach an operation or write a log line, the profiling one included.
  EXPECT_TRUE(fakes_.calls.empty());
  EXPECT_TRUE(log_.Take().empty());
}

// Five paths times three bodies. The shutdown path is absent because it ignores its body.
TEST_F(HandlersTest, UndecodableBodiesAreBadRequestsWithoutLogLines) {
  struct Case {
    std::string path, prefix;
  } cases[] = {
      {"/image/resolve", "Invalid HTTP request data.: "},
      {"/image/pulllayers", "Image pull request failed. Err Invalid HTTP request data.: "},
      {"/disk/mount", "Disks mount request failed. Err Invalid HTTP request data.: "},
      {"/disk/unmount", "Disks unmount request failed. Err Invalid HTTP request data.: "},
      {"/net/configure", "network configure request failed. Err Invalid HTTP request data.: "},
  };
  std::string resolveMsg;
  for (const auto& c : cases) {
    // An empty body, an object cut off before its end, and a complete value with trailing text.
    for (const std::string body : {"", "{\"Image\": 5", "[1,2] x"}) {
      SCOPED_TRACE(c.path + " " + body);
      Response r = Post(c.path, body);
      EXPECT_EQ(r.status, 400);
      ErrorBody e = ParseErrorBody(r.body);
      EXPECT_EQ(e.type, 7);
      EXPECT_TRUE(e.msg.starts_with(c.prefix)) << e.msg;
      // Something must follow the prefix, namely the decoder's own message.
      EXPECT_GT(e.msg.size(), c.prefix.size());
      // Resolve comes first in the table, so its message is at hand when the mount path is
      // compared. Both get the same decoder text, mount with its own prefix in front.
      if (body.empty() && c.path == "/image/resolve") resolveMsg = e.msg;
      if (body.empty() && c.path == "/disk/mount") {
        EXPECT_EQ(e.msg, "Disks mount request failed. Err " + resolveMsg);
      }
    }
  }
  EXPECT_TRUE(fakes_.calls.empty());
  EXPECT_TRUE(log_.Take().empty());
}

TEST_F(HandlersTest, ResolveSuccess) {
  fakes_.imageErr = {};
  fakes_.resolved.ID = "sha256:abc";
  // Sets Layers to an empty value, so that it is present in the record and not merely unset.
  fakes_.resolved.Layers.emplace();
  // The lower-case "image" key must still fill Image, so key matching ignores case. The
  // credentials sit beside it and must arrive in the transport configuration.
  Response r = Post("/image/resolve",
                    R"({"image":"reg.test/app:1","Auth":{"UserName":"u","Password":"p"},"PlainHTTP":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, protocol::Encode(fakes_.resolved));
  EXPECT_EQ(r.body.back(), '}');
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(fakes_.lastTransport.Auth.UserName, "u");
  EXPECT_EQ(fakes_.lastTransport.Auth.Password, "p");
  EXPECT_TRUE(fakes_.lastTransport.PlainHTTP);
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"ResolveImage reg.test/app:1"}));
  EXPECT_EQ(log_.Take(), (std::vector<Entry>{{"info", "Received request to resolve image reg.test/app:1"},
                                             {"info", "Successfully resolved image reg.test/app:1"}}));
}

TEST_F(HandlersTest, NetworkFailureRunsTracerouteBeforeAnswering) {
  fakes_.imageErr = errors::New("dial tcp: connection refused");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Blocks the handler inside the traceroute until the test sets release. It refers to locals of
  // this test, so the test must not return before the handler is through.
  fakes_.duringTraceroute = [&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return release; });
  };
  // A raw connection is used because RoundTrip would wait for the answer, and the test has to look
  // at the socket while the handler is still held.
  int fd = server_.Dial();
  std::string body = R"({"Image":"reg.test/app:1"})";
  // Asking for the connection to be closed lets ReadToEnd finish at the end of the answer.
  httptest::SendAll(fd, "POST /image/pulllayers HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  pollfd p{fd, POLLIN, 0};
  // Zero from poll means that 300 milliseconds passed with nothing to read, so no part of the
  // answer was sent early.
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered before the traceroute ended";
  {
    // Changed under the mutex so that the waiting handler either sees the new value before it
    // sleeps or is woken by the notification.
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  Response r = httptest::ParseResponse(httptest::ReadToEnd(fd));
  ::close(fd);
  ExpectErrorAnswer(r, 400, 2, "dial tcp: connection refused");
  // The two spaces before the 0 are an empty TargetPath, since the request names neither a target
  // nor layers.
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"PullImageLayers reg.test/app:1  0",
                                                    "GetHostNameFromImageRef reg.test/app:1",
                                                    "LogTraceroute registry.test:5000"}));
  EXPECT_EQ(log_.Take(),
            (std::vector<Entry>{{"info", "Received request to pull image reg.test/app:1 layers."},
                                {"error", "Failed to pull image reg.test/app:1. Err dial tcp: connection refused"}}));
}

TEST_F(HandlersTest, TracerouteSwitchAndClasses) {
  fakes_.imageErr = errors::New("boom");
  // An absent env means the variable is unset. Only the exact "false" stops the trace for a
  // network error; the other two classes are not traced even with the variable unset.
  struct Case {
    std::optional<std::string> env;
    protocol::ErrorType cls;
    bool traced;
  } cases[] = {
      {std::nullopt, protocol::ErrorTypeNetwork, true}, {"false", protocol::ErrorTypeNetwork, false},
      {"False", protocol::ErrorTypeNetwork, true},      {"FALSE", protocol::ErrorTypeNetwork, true},
      {"0", protocol::ErrorTypeNetwork, true},          {std::nullopt, protocol::ErrorTypeImageNotFound, false},
      {std::nullopt, protocol::ErrorTypeUnknown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " class " + std::to_string(c.cls));
    if (c.env) {
      setenv("DEBUG_TRACEROUTE", c.env->c_str(), 1);
    } else {
      unsetenv("DEBUG_TRACEROUTE");
    }
    fakes_.imageClass = c.cls;
    // Calls pile up across requests, so they are cleared for each case to compare alone.
    fakes_.calls.clear();
    Response r = Post("/image/resolve", R"({"Image":"reg.test/app:1"})");
    ExpectErrorAnswer(r, 400, c.cls, "boom");
    std::vector<std::string> want{"ResolveImage reg.test/app:1"};
    if (c.traced) {
      want.push_back("GetHostNameFromImageRef reg.test/app:1");
      want.push_back("LogTraceroute registry.test:5000");
    }
    EXPECT_EQ(fakes_.calls, want);
    auto logs = log_.Take();
    // One line for arrival and one for the failure; a traceroute that gets its host name adds
    // none.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1], (Entry{"error", "Failed to resolve image reg.test/app:1. Err boom"}));
  }
}

TEST_F(HandlersTest, HostNameFailureSkipsTraceroute) {
  fakes_.imageErr = errors::New("timeout");
  fakes_.hostErr = errors::New("invalid reference format");
  Response r = Post("/image/resolve", R"({"Image":"::bad"})");
  // The client gets the image error; the host name failure shows only in the log.
  ExpectErrorAnswer(r, 400, 2, "timeout");
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"ResolveImage ::bad", "GetHostNameFromImageRef ::bad"}));
  auto logs = log_.Take();
  // Arrival, the failed resolve, then the failed host name lookup.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[2], (Entry{"error", "Failed to get hostname from image ref ::bad. Err invalid reference format"}));
}

TEST_F(HandlersTest, PullSuccess) {
  Response r = Post("/image/pulllayers",
                    R"({"Image":"reg.test/app:1","TargetPath":"/mnt/t","Layers":[{"Diff":{"digest":"sha256:aa","size":1},"Blob":{"digest":"sha256:bb","size":2}}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The last number is the count of layers in the request.
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"PullImageLayers reg.test/app:1 /mnt/t 1"}));
  EXPECT_EQ(log_.Take(), (std::vector<Entry>{{"info", "Received request to pull image reg.test/app:1 layers."},
                                             {"info", "Successfully pulled image reg.test/app:1 layers."}}));
}

TEST_F(HandlersTest, DiskMountStopsAtFirstFailure) {
  fakes_.diskErr["/dev/vdb"] = errors::Annotate(ErrFakeSentinel, "Failed to format disk /dev/vdb");
  // JSON has no octal, so the modes are decimal: 493 is 7*64 + 5*8 + 5, or 0755, logged as
  // -rwxr-xr-x, and 448 is 7*64, or 0700. The third disk leaves out its mode and type to show how
  // zero values are logged.
  Response r = Post("/disk/mount",
                    R"([{"Device":"/dev/vda","MountPath":"/a","Perm":493,"FSType":"ext4"},
                        {"Device":"/dev/vdb","MountPath":"/b","Perm":448,"MountFlags":1,"FSType":"xfs","MkfsOptions":["-F"]},
                        {"Device":"/dev/vdc","MountPath":"/c"}])");
  // The answer carries only the sentinel's text, while the log line below keeps the annotation
  // naming the disk.
  ExpectErrorAnswer(r, 400, 7, "Unsupported Filesystem Type");
  // The absence of /dev/vdc shows that the loop ended at the failure.
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"FormatAndMount /dev/vda", "FormatAndMount /dev/vdb"}));
  auto logs = log_.Take();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].level, "info");
  EXPECT_EQ(logs[0].msg,
            "Received request to mount disks. Request [{Device:/dev/vda MountPath:/a Perm:-rwxr-xr-x MountFlags:0 "
            "FSType:ext4 MkfsOptions:[]} {Device:/dev/vdb MountPath:/b Perm:-rwx------ MountFlags:1 FSType:xfs "
            "MkfsOptions:[-F]} {Device:/dev/vdc MountPath:/c Perm:---------- MountFlags:0 FSType: MkfsOptions:[]}]");
  // The failure is logged with the plain form, which drops the field names that the arrival line
  // prints.
  EXPECT_EQ(logs[1], (Entry{"error", "Failed to format/mount disk {/dev/vdb /b -rwx------ 1 xfs [-F]}. Err Failed to "
                                     "format disk /dev/vdb: Unsupported Filesystem Type"}));
}

TEST_F(HandlersTest, DiskMountSuccessAndNullList) {
  EXPECT_EQ(Post("/disk/mount", R"([{"Device":"/dev/vda","MountPath":"/a"}])").status, 200);
  // A JSON null decodes to an empty list, so the request succeeds and adds no call.
  EXPECT_EQ(Post("/disk/mount", "null").status, 200);
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"FormatAndMount /dev/vda"}));
  auto logs = log_.Take();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[1], (Entry{"info", "Successfully mounted disks."}));
  EXPECT_EQ(logs[2], (Entry{"info", "Received request to mount disks. Request []"}));
}

TEST_F(HandlersTest, Unmount) {
  fakes_.diskErr["/b"] = errors::Annotate(errors::Errno(EBUSY), "Failed to unmount /b");
  Response r = Post("/disk/unmount", R"(["/a","/b","/c"])");
  // EBUSY is not among the errors the disk mapping lists, so the answer is type 8 with the whole
  // text, annotation included.
  ExpectErrorAnswer(r, 400, 8, "Failed to unmount /b: " + errors::Errno(EBUSY).Text());
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"Unmount /a", "Unmount /b"}));
  auto logs = log_.Take();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], (Entry{"info", "Received request to unmount disks. Request [/a /b /c]"}));
  EXPECT_EQ(logs[1], (Entry{"error", "Failed to unmount directory /b. Err Failed to unmount /b: " + errors::Errno(EBUSY).Text()}));

  fakes_.calls.clear();
  // The error for /b is still set, but this request does not name that path.
  EXPECT_EQ(Post("/disk/unmount", R"(["/a"])").status, 200);
  EXPECT_EQ(log_.Take().back(), (Entry{"info", "Successfully unmounted disks."}));
}

TEST_F(HandlersTest, NetConfigure) {
  fakes_.netResult.IPCidr = {"10.1.0.2/24"};
  Response ok = Post("/net/configure", R"({"DNSServers":["10.1.0.1"],"IfaceMapping":[{"IPCidr":"10.1.0.2/24","Mode":1}]})");
  EXPECT_EQ(ok.status, 200);
  // The answer is the result of ApplyNetConfig, not an echo of the request.
  EXPECT_EQ(ok.body, R"({"IPCidr":["10.1.0.2/24"]})");
  ASSERT_EQ(fakes_.stored.size(), 1u);
  EXPECT_EQ(fakes_.stored[0].DNSServers, std::vector<std::string>{"10.1.0.1"});
  EXPECT_EQ(log_.Take(),
            (std::vector<Entry>{{"info", "Received request to configure network. Config: {DNSServers:[10.1.0.1] "
                                         "DNSSearchDomains:[] IfaceMapping:[{IPCidr:10.1.0.2/24 DefaultGateway: Mode:1}]}"},
                                {"info", "Successfully configured network."}}));

  // A listed error under an annotation: the client gets type 7 and the bare text, the log gets
  // both parts.
  fakes_.netErr = errors::Annotate(errors::ErrInvalidIPAddrFormat, "bad gateway x");
  Response bad = Post("/net/configure", R"({"IfaceMapping":[{"DefaultGateway":"x","Mode":1}]})");
  ExpectErrorAnswer(bad, 400, 7, "Invalid ip address format");
  EXPECT_EQ(fakes_.stored.size(), 1u) << "a failed configuration must not be stored";
  EXPECT_EQ(log_.Take().back(), (Entry{"error", "Failed to apply network configuration. Err bad gateway x: Invalid ip address format"}));
}

TEST_F(HandlersTest, NetShutdownIgnoresItsBody) {
  for (const std::string body : {"", "not json at all", "{\"x\":1}"}) {
    Response r = Post("/net/shutdown", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(log_.Take(), (std::vector<Entry>{{"info", "Received request to shutdown network."},
                                               {"info", "Successfully shutdown network."}}));
  }
  // The %w verb wraps the errno. The network mapping does not list it, so the answer is type 8
  // with the full text.
  fakes_.netErr = errors::Errorf("failed to release lease on %s: %w", "eth0", errors::Errno(ENETDOWN));
  Response r = Post("/net/shutdown", "garbage");
  ExpectErrorAnswer(r, 400, 8, fakes_.netErr.Text());
  EXPECT_EQ(log_.Take().back(), (Entry{"error", "Failed to shutdown network. Err " + fakes_.netErr.Text()}));
  // Three successful shutdowns and the failed one, each calling ShutdownNet once whatever the body
  // held.
  EXPECT_EQ(fakes_.calls.size(), 4u);
}

}  // namespace
}  // namespace server
