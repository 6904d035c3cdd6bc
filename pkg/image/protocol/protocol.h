// The records that travel as JSON between the host side and Pellum: requests, answers, and the
// error record with its class. Decoding follows jsonio's record rules; encoding writes every
// member in declaration order (lists never set as null) except where a record says otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"
#include "pkg/oci/oci.h"
#include "pkg/strfmt/strfmt.h"

namespace protocol {

struct Credentials {
  std::string UserName;
  std::string Password;  // serves only the registry log-in of its request; never printed
};

struct ProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  bool CGI = false;
};

// Embedded at the top level of the resolve and pull requests.
struct TransportConfig {
  Credentials Auth;
  bool PlainHTTP = false;
  bool InsecureSkipVerify = false;
  std::string RootCAs;  // PEM
  std::optional<protocol::ProxyConfig> ProxyConfig;  // null or absent: no proxy
};

struct ImageResolveSpec : TransportConfig {
  std::string Image;
};

struct Layer {
  oci::Descriptor Diff;  // uncompressed layer; its digest is the diff ID
  oci::Descriptor Blob;  // the blob in the registry
};

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Layer& l);

struct ImagePullSpec : TransportConfig {
  std::string Image;
  std::string TargetPath;
  std::vector<Layer> Layers;
};

struct ResolvedImageData {
  std::optional<std::vector<Layer>> Layers;  // nullopt is written as null
  std::string ID;
  oci::ImageConfig Config;
};

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const ResolvedImageData& d);

// Permission word of a disk-mount request: low nine bits rwx for owner, group, others; bit 23
// set-user-ID, bit 22 set-group-ID, bit 20 sticky. Printed in symbolic form.
struct FileMode {
  std::uint32_t bits = 0;
  // The mode bits for mkdir(2).
  mode_t ToMode() const;
  std::string String() const;
};
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const FileMode& m);

struct DiskMountInfo {
  std::string Device;
  std::string MountPath;
  FileMode Perm;
  std::int64_t MountFlags = 0;  // mount(2) flags; bit 1 = read-only (and: do not format)
  std::string FSType;
  std::vector<std::string> MkfsOptions;
};
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const DiskMountInfo& d);

using ModeType = std::int64_t;  // 0: DHCP; anything else: static
constexpr ModeType ModeDHCP = 0;

struct IPConfig {
  std::string IPCidr;
  std::string DefaultGateway;
  ModeType Mode = 0;
};
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const IPConfig& c);

struct NetConfigSpec {
  std::vector<std::string> DNSServers;
  std::vector<std::string> DNSSearchDomains;
  std::vector<IPConfig> IfaceMapping;
};
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const NetConfigSpec& c);

struct NetConfigResult {
  std::vector<std::string> IPCidr;  // always written as a list, [] when empty
};

enum ErrorType : std::int64_t {
  ErrorTypeUnsupportedImage = 0,
  ErrorTypeNoSpace = 1,
  ErrorTypeNetwork = 2,
  ErrorTypeCertificate = 3,
  ErrorTypeAuthorization = 4,
  ErrorTypeBadReference = 5,
  ErrorTypeImageNotFound = 6,
  ErrorTypeBadRequest = 7,
  ErrorTypeSystem = 8,
  ErrorTypeUnknown = 9,
};

// The error record ("type", "msg"). Usable as an error value through AsError().
struct Error {
  ErrorType Type = ErrorTypeUnknown;
  std::string Msg;
  std::string Text() const;  // "ErrorType(%d) %s"
};
errors::Error AsError(const Error& e);

// JSON bytes of the error record. Cannot fail; asserts if it somehow does.
std::string EncodeError(ErrorType type, const std::string& msg);

// Shared by the disk and network mappings: class 7 with the cause's text when the cause (found by
// following annotations) is or wraps one of `sentinels`, class 8 with the whole text otherwise.
std::pair<ErrorType, std::string> MapModuleError(const errors::Error& err,
                                                 std::initializer_list<errors::Error> sentinels);

// Encoding of the answer records.
std::string Encode(const ResolvedImageData& d);
std::string Encode(const NetConfigResult& r);
std::string Encode(const Error& e);
void Write(jsonio::Writer& w, const Layer& l);

// Decoding of request bodies: one JSON value, blanks only after it.
errors::Error Decode(std::string_view body, ImageResolveSpec* out);
errors::Error Decode(std::string_view body, ImagePullSpec* out);
errors::Error Decode(std::string_view body, std::vector<DiskMountInfo>* out);
errors::Error Decode(std::string_view body, std::vector<std::string>* out);
errors::Error Decode(std::string_view body, NetConfigSpec* out);
errors::Error Decode(std::string_view body, ResolvedImageData* out);
errors::Error Decode(std::string_view body, NetConfigResult* out);

// JSON readers of the records that appear inside others, found by argument-dependent lookup.
errors::Error Read(const jsonio::Value& v, Layer* out, std::string_view where);
errors::Error Read(const jsonio::Value& v, DiskMountInfo* out, std::string_view where);
errors::Error Read(const jsonio::Value& v, IPConfig* out, std::string_view where);

}  // namespace protocol
