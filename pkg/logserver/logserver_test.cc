// The log service's pod registry against a real gRPC client, real xfs disks on loop devices and
// real log chains. Runs as root in a private mount namespace (test/mountns).
#include "pkg/logserver/logserver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "pkg/devmanager/manager.h"
#include "pkg/grpcserver/internal/stats.h"
#include "pkg/logfile/logfile.h"
#include "pkg/sandbox/constants.h"
#include "protocols/schemas/schemas.h"
#include "test/files/files.h"
#include "test/grpc/client.h"
#include "test/grpc/h2client.h"
#include "test/logfile/lines.h"
#include "test/loopdev/loopdev.h"
#include "test/loopdev/mounts.h"
#include "test/wendle/requests.h"
#include "verify/verify.h"

namespace logserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using logfiletest::Lines;
using wendletest::AddPodRequest;
using wendletest::Bytes;
using wendletest::kAddPod;
using wendletest::kRemovePod;
using wendletest::Number;
using wendletest::PodSpec;
using wendletest::RemovePodRequest;

// A gRPC message as it travels: uncompressed, its length in front.
std::string GrpcFramed(const std::string& msg) {
  std::string out(5, '\0');
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(msg.size() >> (24 - 8 * i));
  return out + msg;
}

const char kUUID[] = "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3";
const char kHex[] = "0a1b2c3d4e5f6a7b8c9daebfc0d1e2f3";

// "<source> <type>" of each mount at target.
std::vector<std::string> MountsAt(const std::string& target) {
  std::vector<std::string> out;
  for (const auto& m : loopdevtest::MountsAt(target)) out.push_back(m.source + " " + m.fsType);
  return out;
}

class LogServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { schemas::Register(); }

  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ + "/by-id");
    loops_ = std::make_unique<loopdevtest::LoopDevices>(dir_);
    devmanager::DevicePathPrefix = dir_ + "/by-id/wwn-0x";
    devmanager::DeviceWaitTimeout = 2s;
    sandbox::VolumesRoot = dir_ + "/volumes";
    auto [s, err] = LogServer::New([] {});
    ASSERT_FALSE(err);
    server_ = std::move(s);
    sock_ = dir_ + "/wendle.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    sock_.copy(a.sun_path, sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    serving_ = std::thread([this, fd] { serveErr_ = server_->GrpcServer()->Serve(fd::Fd(fd)); });
  }

  void TearDown() override {
    if (server_) {
      server_->GrpcServer()->Close();
      serving_.join();
      EXPECT_FALSE(serveErr_);
    }
    loopdevtest::UnmountUnder(dir_);
    loops_.reset();
    devmanager::DevicePathPrefix = "/dev/disk/by-id/wwn-0x";
    devmanager::DeviceWaitTimeout = 600s;
    sandbox::VolumesRoot = "/mnt/volumes";
  }

  // A fresh xfs disk whose stable name is that of hex.
  std::string NewDisk(const std::string& hex = kHex) {
    std::string dev = loops_->New("xfs");
    fs::create_symlink(dev, devmanager::DevicePathPrefix + hex);
    return dev;
  }

  grpctest::CallResult Call(const std::string& method, const std::string& req) {
    auto r = grpctest::Call(sock_, method, req);
    return r.empty() ? grpctest::CallResult{} : r[0];
  }

  std::string Volume(const std::string& uid) { return dir_ + "/volumes/" + uid; }

  // The records of a container's log, read through the lookup; the lookup's error, or a pass's,
  // when there is one.
  std::pair<std::vector<std::string>, std::string> LogRecords(const std::string& container, bool previous = false) {
    auto [log, err] = server_->LogFile("default", "web", container, previous);
    if (err) return {{}, err.Text()};
    Lines lines;
    auto [pos, terr] = log->Tail(-1, log->GetPositionDesc(0), lines);
    if (auto cerr = log->ReleaseRef()) return {{}, cerr.Text()};
    return {lines.got, terr ? terr.Text() : ""};
  }

  filestest::TempDir tmp_{"logserver_test"};  // removed after the test's unmounts
  std::string dir_, sock_;
  std::unique_ptr<loopdevtest::LoopDevices> loops_;
  std::unique_ptr<LogServer> server_;
  std::thread serving_;
  errors::Error serveErr_;
};

using Records = std::pair<std::vector<std::string>, std::string>;

PodSpec Pod(std::string uid, std::string uuid = kUUID) {
  return {"web", "default", std::move(uid), {{"orlen-system-ephemeral-disk-uuid", std::move(uuid)}}, {{"app", 2}, {"side", 0}}};
}

TEST_F(LogServerTest, AddLookUpAndRemoveAPodWithItsDisk) {
  std::string dev = NewDisk();
  fs::create_directories(Volume("uid-1"));
  ASSERT_EQ(::chmod(Volume("uid-1").c_str(), 0700), 0);
  auto add = Call(kAddPod, AddPodRequest(Pod("uid-1")));
  ASSERT_EQ(add.code, 0) << add.details;
  EXPECT_EQ(add.answer, "");  // an empty answer: zero bytes
  EXPECT_EQ(MountsAt(Volume("uid-1")), std::vector<std::string>{dev + " xfs"});

  // A chain written on the disk is found through the lookup.
  std::string logPath = Volume("uid-1") + "/logs/app/2/0.log";
  fs::create_directories(fs::path(logPath).parent_path());
  {
    auto [w, err] = logfile::NewWritableLog(logPath, {});
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(w->Write("2024-01-02T03:04:05.000000006Z|hello\n").second);
    EXPECT_FALSE(w->Close());
  }
  EXPECT_EQ(LogRecords("app"), Records({"2024-01-02T03:04:05.000000006Z|hello\n"}, ""));

  // A second AddPod of the pod fails at the mount and keeps the first.
  auto again = Call(kAddPod, AddPodRequest(Pod("uid-1")));
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.details, "failed to mount disk for pod uid-1: " + Volume("uid-1") + " already mounted");
  EXPECT_EQ(MountsAt(Volume("uid-1")).size(), 1u);
  EXPECT_FALSE(server_->LogFile("default", "web", "app", false).second);

  auto rm = Call(kRemovePod, RemovePodRequest("uid-1"));
  ASSERT_EQ(rm.code, 0) << rm.details;
  EXPECT_EQ(rm.answer, "");
  EXPECT_TRUE(MountsAt(Volume("uid-1")).empty());
  struct stat st {};
  ASSERT_EQ(::stat(Volume("uid-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the mount point got the mode the registry asks for
  EXPECT_EQ(server_->LogFile("default", "web", "app", false).second.Text(), "pod default/web not found");

  auto rm2 = Call(kRemovePod, RemovePodRequest("uid-1"));
  EXPECT_EQ(rm2.code, 2);
  EXPECT_EQ(rm2.details, "failed to unmount disk for pod uid-1: Unmount failed: " + Volume("uid-1") + " not mounted");
}

TEST_F(LogServerTest, FailuresAnswerWithTheirStatusAndText) {
  PodSpec noAnnotation = Pod("uid-2");
  noAnnotation.annotations.clear();
  PodSpec badNvme = Pod("uid-3", "not-a-uuid");
  badNvme.annotations["orlen/enable-vnvme-for-pod"] = "enabled";
  const std::string root = dir_ + "/volumes";
  struct Case {
    const char* name;
    std::string method, request;
    int code;
    std::string details;
  } cases[] = {
      {"no annotation", kAddPod, AddPodRequest(noAnnotation), 2,
       "failed to get annotation for uid-2: PodVMAnnotationsMissing"},
      {"no pod", kAddPod, "", 2, "failed to get annotation for : PodVMAnnotationsMissing"},
      {"bad NVMe UUID", kAddPod, AddPodRequest(badNvme), 2, "failed to convert Disk UUID not-a-uuid to native format"},
      {"bad disk UUID", kAddPod, AddPodRequest(Pod("uid-4", "../../sda")), 2,
       "failed to mount disk for pod uid-4: invalid disk UUID \"../../sda\""},
      {"UID of dots", kAddPod, AddPodRequest(Pod("..")), 2,
       "failed to mount disk for pod ..: invalid pod UID \"..\": not usable as a path element"},
      {"UID with a slash", kAddPod, AddPodRequest(Pod("a/b")), 2,
       "failed to mount disk for pod a/b: invalid pod UID \"a/b\": not usable as a path element"},
      {"unknown pod", kRemovePod, RemovePodRequest("nope"), 2,
       "failed to unmount disk for pod nope: Unmount failed: " + root + "/nope not mounted"},
      {"empty UID", kRemovePod, "", 2,
       "failed to unmount disk for pod : invalid pod UID \"\": not usable as a path element"},
      {"undecodable AddPod", kAddPod, std::string(1, '\0'), 13,
       "grpc: error unmarshalling request: proto: AddPodRequest: illegal tag 0 (wire type 0)"},
      {"undecodable RemovePod", kRemovePod, "\x0a\x05" "ab", 13, "grpc: error unmarshalling request: unexpected EOF"},
      {"unknown method", "/wendle.WendleService/ListPods", "", 12,
       "unknown method ListPods for service wendle.WendleService"},
  };
  for (const Case& c : cases) {
    auto r = Call(c.method, c.request);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.details, c.details) << c.name;
  }
  auto big = grpctest::Call(sock_, kAddPod, "", {.size = 5 << 20});
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].code, 8);
  // Nothing was mounted or created below the volume root.
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(LogServerTest, NvmeUUIDsAndALateDevice) {
  // The annotation in NVMe 1.3 form; the device appears under the native form, 250 ms late.
  PodSpec p = Pod("uid-5", "8c9daebf-c0d1-e2f3-a1b2-c30d4e5f6a7b");
  p.annotations["orlen/enable-vnvme-for-pod"] = "enabled";
  std::string dev = loops_->New("xfs");
  std::thread later([&] {
    std::this_thread::sleep_for(250ms);
    fs::create_symlink(dev, devmanager::DevicePathPrefix + "0a1b2c3d4e5f6a7b8c9daebfc0d1e2f3");
  });
  auto r = Call(kAddPod, AddPodRequest(p));
  later.join();
  ASSERT_EQ(r.code, 0) << r.details;
  EXPECT_EQ(MountsAt(Volume("uid-5")).size(), 1u);

  // Any other value leaves the UUID as it is.
  PodSpec q = Pod("uid-6", "8c9daebf-c0d1-e2f3-a1b2-c30d4e5f6a7b");
  q.annotations["orlen/enable-vnvme-for-pod"] = "Enabled";
  auto r2 = Call(kAddPod, AddPodRequest(q));
  EXPECT_EQ(r2.code, 2);
  std::string device = devmanager::DevicePathPrefix + "8c9daebfc0d1e2f3a1b2c30d4e5f6a7b";
  EXPECT_EQ(r2.details, "failed to mount disk for pod uid-6: failed to find device (" + device + ") Timedout: stat " +
                            device + ": no such file or directory");
}

TEST_F(LogServerTest, LookupFailuresAndPreviousInstances) {
  NewDisk();
  PodSpec p = Pod("uid-7");
  p.containers = {{"app", 3}, {"fresh", 0}, {"..", 1}, {"a/b", 0}};
  ASSERT_EQ(Call(kAddPod, AddPodRequest(p)).code, 0);
  // The previous instance of a container restarted 3 times is instance 2.
  std::string prev = Volume("uid-7") + "/logs/app/2/0.log";
  fs::create_directories(fs::path(prev).parent_path());
  {
    auto [w, err] = logfile::NewWritableLog(prev, {});
    ASSERT_FALSE(err);
    ASSERT_FALSE(w->Write("2024-01-02T03:04:05Z|before\n").second);
    EXPECT_FALSE(w->Close());
  }
  EXPECT_EQ(LogRecords("app", true), Records({"2024-01-02T03:04:05Z|before\n"}, ""));
  // A log that does not exist yet reads as empty.
  EXPECT_EQ(LogRecords("fresh"), Records({}, ""));

  EXPECT_EQ(server_->LogFile("default", "web", "fresh", true).second.Text(), "no previous instance of fresh found");
  EXPECT_EQ(server_->LogFile("default", "web", "gone", false).second.Text(), "container gone not found");
  // Container names from the host never name a path outside the pod's log directory.
  EXPECT_EQ(server_->LogFile("default", "web", "..", false).second.Text(),
            "invalid container name \"..\": not usable as a path element");
  EXPECT_EQ(server_->LogFile("default", "web", "a/b", false).second.Text(),
            "invalid container name \"a/b\": not usable as a path element");
  EXPECT_EQ(server_->LogFile("other", "web", "app", false).second.Text(), "pod other/web not found");
}

TEST_F(LogServerTest, LogsAreReadOnlyFromThePodsDisk) {
  NewDisk();
  PodSpec p = Pod("uid-9");
  p.containers = {{"app", 2}, {"out", 0}, {"climb", 0}};
  ASSERT_EQ(Call(kAddPod, AddPodRequest(p)).code, 0);
  std::string logs = Volume("uid-9") + "/logs";
  // The instance's directory is a link to another directory of the disk.
  fs::create_directories(logs + "/keep/9");
  std::ofstream(logs + "/keep/9/0.log") << "2024-01-02T03:04:05Z|kept\n";
  fs::create_directories(logs + "/app");
  fs::create_symlink("../keep/9", logs + "/app/2");
  // Files that name the host's files.
  fs::create_directories(logs + "/out/0");
  fs::create_symlink("/etc/passwd", logs + "/out/0/0.log");
  fs::create_directories(logs + "/climb");
  fs::create_symlink("../../../../../../../../../../etc", logs + "/climb/0");

  EXPECT_EQ(LogRecords("app"), Records({"2024-01-02T03:04:05Z|kept\n"}, ""));
  for (std::string c : {"out", "climb"}) {
    std::string path = logs + "/" + c + "/0/0.log";
    EXPECT_EQ(LogRecords(c), Records({}, "unable to open log file " + path + ": open " + path +
                                             ": invalid cross-device link"));
  }
}

TEST_F(LogServerTest, AnAddPodWhoseCallerGaveUpRunsToItsEnd) {
  // The client gives up (it resets its stream as soon as its request has gone, as at a deadline)
  // while the call waits for its device; the call goes on, mounts the disk and registers the pod,
  // and its answer is dropped. A raw client, so that the request surely arrives before the client
  // gives up, however loaded the machine: a real client's deadline can pass before it sends.
  devmanager::DeviceWaitTimeout = 60s;
  std::string dev = loops_->New("xfs");
  auto stats = [&] { return grpcserver::internal::ServerStats::Of(*server_->GrpcServer()); };
  {
    grpctest::H2Client c(sock_);
    c.Submit(kAddPod, GrpcFramed(AddPodRequest(Pod("uid-8"))), true, true);
    ASSERT_TRUE(c.PumpUntil([&] { return stats().waiting == 1; }, 120s));
  }
  fs::create_symlink(dev, devmanager::DevicePathPrefix + kHex);
  // The call's device wait and its mount bound how long it runs.
  while (stats().calls != 0) std::this_thread::sleep_for(10ms);
  auto [log, err] = server_->LogFile("default", "web", "app", false);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(MountsAt(Volume("uid-8")).size(), 1u);
}

TEST_F(LogServerTest, ManyConcurrentCallsOnOneConnection) {
  auto r = grpctest::Call(sock_, kRemovePod, RemovePodRequest("nope"), {.count = 50});
  ASSERT_EQ(r.size(), 50u);
  for (const auto& c : r) {
    EXPECT_EQ(c.code, 2);
    EXPECT_EQ(c.details, "failed to unmount disk for pod nope: Unmount failed: " + Volume("nope") + " not mounted");
  }
}

}  // namespace
}  // namespace logserver
