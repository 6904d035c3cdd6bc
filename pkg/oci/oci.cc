/*
 * Formats the image records for logs, writes them as JSON and reads them back. A Write puts out
 * its members in the order of its statements, and the matching Read binds the same names to the
 * same fields, so a name changed on one side alone breaks the round trip. A Descriptor hands its
 * platform to the Platform overload in all three directions.
 */
#include "pkg/oci/oci.h"

namespace oci {

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Platform& p) {
  strfmt::PrintFields(out, s,
                      {{"Architecture", p.Architecture}, {"OS", p.OS}, {"OSVersion", p.OSVersion}, {"OSFeatures", p.OSFeatures},
                       {"Variant", p.Variant}});
}

// The optional platform is rendered to a string first and passed on as a ready value: <nil> when
// absent, otherwise an ampersand and the Platform form. It gets the same spec, so the nested
// record shows field names just when the outer one does.
void StrfmtFormat(std::string& out, const strfmt::Spec& s, const Descriptor& d) {
  std::string platform = "<nil>";
  if (d.Platform) {
    platform = "&";
    StrfmtFormat(platform, s, *d.Platform);
  }
  strfmt::PrintFields(out, s,
                      {{"MediaType", d.MediaType}, {"Digest", d.Digest}, {"Size", d.Size}, {"URLs", d.URLs},
                       {"Annotations", d.Annotations}, {"Data", d.Data}, {"Platform", platform},
                       {"ArtifactType", d.ArtifactType}});
}

void StrfmtFormat(std::string& out, const strfmt::Spec& s, const ImageConfig& c) {
  strfmt::PrintFields(out, s,
                      {{"User", c.User}, {"ExposedPorts", c.ExposedPorts}, {"Env", c.Env}, {"Entrypoint", c.Entrypoint},
                       {"Cmd", c.Cmd}, {"Volumes", c.Volumes}, {"WorkingDir", c.WorkingDir}, {"Labels", c.Labels},
                       {"StopSignal", c.StopSignal}, {"ArgsEscaped", c.ArgsEscaped}});
}

namespace {

void WriteStrings(jsonio::Writer& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// Writes the keys alone, each with an empty object, and drops whatever an inner map holds: a key
// 80/tcp comes out as {"80/tcp":{}}.
void WriteEmptyObjects(jsonio::Writer& w, const std::map<std::string, std::map<std::string, std::string>>& m) {
  w.BeginObject();
  for (const auto& [k, unused] : m) {
    w.Key(k);
    w.BeginObject();
    w.EndObject();
  }
  w.EndObject();
}

void WriteStringMap(jsonio::Writer& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

}  // namespace

// Architecture and OS are written even when empty, so a blank platform becomes
// {"architecture":"","os":""}.
void Write(jsonio::Writer& w, const Platform& p) {
  w.BeginObject();
  w.Key("architecture");
  w.String(p.Architecture);
  w.Key("os");
  w.String(p.OS);
  if (!p.OSVersion.empty()) {
    w.Key("os.version");
    w.String(p.OSVersion);
  }
  if (!p.OSFeatures.empty()) {
    w.Key("os.features");
    WriteStrings(w, p.OSFeatures);
  }
  if (!p.Variant.empty()) {
    w.Key("variant");
    w.String(p.Variant);
  }
  w.EndObject();
}

void Write(jsonio::Writer& w, const Descriptor& d) {
  w.BeginObject();
  if (!d.MediaType.empty()) {
    w.Key("mediaType");
    w.String(d.MediaType);
  }
  w.Key("digest");
  w.String(d.Digest);
  w.Key("size");
  w.Int(d.Size);
  if (!d.URLs.empty()) {
    w.Key("urls");
    WriteStrings(w, d.URLs);
  }
  if (!d.Annotations.empty()) {
    w.Key("annotations");
    WriteStringMap(w, d.Annotations);
  }
  if (!d.Data.empty()) {
    w.Key("data");
    w.Base64(d.Data);
  }
  // Presence decides here, not content: a platform that is set but blank is still written as an
  // object.
  if (d.Platform) {
    w.Key("platform");
    Write(w, *d.Platform);
  }
  if (!d.ArtifactType.empty()) {
    w.Key("artifactType");
    w.String(d.ArtifactType);
  }
  w.EndObject();
}

// Every member is optional here, so a blank config is written as {}.
void Write(jsonio::Writer& w, const ImageConfig& c) {
  w.BeginObject();
  if (!c.User.empty()) {
    w.Key("User");
    w.String(c.User);
  }
  if (!c.ExposedPorts.empty()) {
    w.Key("ExposedPorts");
    WriteEmptyObjects(w, c.ExposedPorts);
  }
  if (!c.Env.empty()) {
    w.Key("Env");
    WriteStrings(w, c.Env);
  }
  if (!c.Entrypoint.empty()) {
    w.Key("Entrypoint");
    WriteStrings(w, c.Entrypoint);
  }
  if (!c.Cmd.empty()) {
    w.Key("Cmd");
    WriteStrings(w, c.Cmd);
  }
  if (!c.Volumes.empty()) {
    w.Key("Volumes");
    WriteEmptyObjects(w, c.Volumes);
  }
  if (!c.WorkingDir.empty()) {
    w.Key("WorkingDir");
    w.String(c.WorkingDir);
  }
  if (!c.Labels.empty()) {
    w.Key("Labels");
    WriteStringMap(w, c.Labels);
  }
  if (!c.StopSignal.empty()) {
    w.Key("StopSignal");
    w.String(c.StopSignal);
  }
  // False is expressed by leaving the member out, so true is the one value ever written.
  if (c.ArgsEscaped) {
    w.Key("ArgsEscaped");
    w.Bool(true);
  }
  w.EndObject();
}

// JSON readers.

errors::Error Read(const jsonio::Value& v, Platform* out, std::string_view) {
  // The caller's position text is ignored and the binder gets a fixed name. The Field calls are
  // not checked one by one, so the result of Finish must be returned.
  jsonio::ObjectBinder b(v, "Platform");
  b.Field("architecture", &out->Architecture);
  b.Field("os", &out->OS);
  b.Field("os.version", &out->OSVersion);
  b.Field("os.features", &out->OSFeatures);
  b.Field("variant", &out->Variant);
  return b.Finish();
}

errors::Error Read(const jsonio::Value& v, Descriptor* out, std::string_view) {
  jsonio::ObjectBinder b(v, "Descriptor");
  b.Field("mediaType", &out->MediaType);
  b.Field("digest", &out->Digest);
  b.Field("size", &out->Size);
  b.Field("urls", &out->URLs);
  b.Field("annotations", &out->Annotations);
  b.Field("data", &out->Data);
  // An optional member needs its own handler: null clears the platform, and any other value goes
  // through the Platform reader.
  b.Custom("platform", [out](const jsonio::Value& val) -> errors::Error {
    if (val.IsNull()) {
      out->Platform.reset();
      return {};
    }
    // Works on a copy of the platform already held, or on a blank one, and stores it back only
    // after success, so a failed nested read leaves out->Platform as it was.
    Platform p = out->Platform.value_or(Platform{});
    if (auto err = Read(val, &p, "Descriptor.platform")) return err;
    out->Platform = std::move(p);
    return {};
  });
  b.Field("artifactType", &out->ArtifactType);
  return b.Finish();
}

errors::Error Read(const jsonio::Value& v, ImageConfig* out, std::string_view) {
  jsonio::ObjectBinder b(v, "ImageConfig");
  b.Field("User", &out->User);
  b.Field("ExposedPorts", &out->ExposedPorts);
  b.Field("Env", &out->Env);
  b.Field("Entrypoint", &out->Entrypoint);
  b.Field("Cmd", &out->Cmd);
  b.Field("Volumes", &out->Volumes);
  b.Field("WorkingDir", &out->WorkingDir);
  b.Field("Labels", &out->Labels);
  b.Field("StopSignal", &out->StopSignal);
  b.Field("ArgsEscaped", &out->ArgsEscaped);
  return b.Finish();
}

}  // namespace oci
