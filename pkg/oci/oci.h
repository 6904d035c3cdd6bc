// Records of the OCI image specification that cross the service's interface: the content
// descriptor with its platform, and the execution parameters of an image configuration.
// Reading follows the record rules of jsonio (case-insensitive names, null = empty); writing
// omits the optional members when empty, as the image specification's own encoding does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"
#include "pkg/strfmt/strfmt.h"

namespace oci {

struct Platform {
  std::string Architecture;  // "architecture"
  std::string OS;            // "os"
  std::string OSVersion;     // "os.version"
  std::vector<std::string> OSFeatures;  // "os.features"
  std::string Variant;       // "variant"
};

struct Descriptor {
  std::string MediaType;  // "mediaType"
  std::string Digest;     // "digest", always written
  std::int64_t Size = 0;  // "size", always written; -1 means not given
  std::vector<std::string> URLs;
  std::map<std::string, std::string> Annotations;
  std::vector<std::uint8_t> Data;  // base64 in JSON
  std::optional<oci::Platform> Platform;
  std::string ArtifactType;
};

// The `config` object of an image configuration: what a runtime needs to start the image.
struct ImageConfig {
  std::string User;
  std::map<std::string, std::map<std::string, std::string>> ExposedPorts;  // values are empty objects
  std::vector<std::string> Env;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::map<std::string, std::map<std::string, std::string>> Volumes;  // values are empty objects
  std::string WorkingDir;
  std::map<std::string, std::string> Labels;
  std::string StopSignal;
  bool ArgsEscaped = false;
};

// Print forms for log lines: {v v ...} under %v, {Name:v ...} under %+v; a present platform as &{...}.
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Platform& p);
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Descriptor& d);
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const ImageConfig& c);

void Write(jsonio::Writer& w, const Platform& p);
void Write(jsonio::Writer& w, const Descriptor& d);
void Write(jsonio::Writer& w, const ImageConfig& c);

// JSON readers, found by argument-dependent lookup.
errors::Error Read(const jsonio::Value& v, Platform* out, std::string_view where);
errors::Error Read(const jsonio::Value& v, Descriptor* out, std::string_view where);
errors::Error Read(const jsonio::Value& v, ImageConfig* out, std::string_view where);

}  // namespace oci
