// Image configurations: the schema-2 configuration blob and the schema-1 legacy metadata of a
// history entry. Oracles: the runtime configuration written as JSON reads back the same; a
// creation time printed and read again is the same time; the schema-1 image record whose digest
// becomes the image ID is valid JSON.
#include <cstdint>
#include <string>

#include "fuzz/check/check.h"
#include "pkg/image/imgregistry/records.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"
#include "pkg/rfc3339/rfc3339.h"

namespace {

std::string Json(const oci::ImageConfig& c) {
  jsonio::Writer w;
  oci::Write(w, c);
  return w.Take();
}

void CheckConfigRoundTrip(const oci::ImageConfig& c) {
  const std::string once = Json(c);
  jsonio::Value v;
  auto perr = jsonio::Parse(once, &v);
  fuzz::Check(!perr, "configuration JSON does not parse: " + once);
  oci::ImageConfig back;
  auto rerr = oci::Read(v, &back, "config");
  fuzz::Check(!rerr, "configuration JSON does not read: " + rerr.Text() + " in " + once);
  fuzz::Check(Json(back) == once, "configuration changed on its way through JSON: " + once);
}

bool SameTime(const rfc3339::Time& a, const rfc3339::Time& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second && a.nanos == b.nanos && a.offsetMinutes == b.offsetMinutes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);

  imgregistry::imageConfigFile cfg;
  if (!imgregistry::parseImageConfig(text, &cfg)) CheckConfigRoundTrip(cfg.config);

  imgregistry::schemaV1History h;
  if (!imgregistry::parseHistory(text, &h)) {
    CheckConfigRoundTrip(h.Config);
    const std::string created = rfc3339::Format(h.Created);
    rfc3339::Time back;
    auto terr = rfc3339::Parse(created, &back);
    fuzz::Check(!terr, "a printed time does not read: " + created);
    fuzz::Check(SameTime(h.Created, back), "a time changed on its way through its text: " + created);

    imgregistry::schema1Image image;
    image.config = h.Config;
    image.diffIDs.emplace();
    image.history.push_back({h.Created, h.Author, h.Comment});
    const std::string record = imgregistry::marshalImage(image);
    jsonio::Value v;
    auto perr = jsonio::Parse(record, &v);
    fuzz::Check(!perr, "the image record is no JSON: " + record);
  }
  return 0;
}
