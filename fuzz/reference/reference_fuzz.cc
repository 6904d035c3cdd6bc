// Image references as the host side sends them. Oracles: an accepted reference prints as text
// that parses to the same reference, and its parts are consistent with it.
#include <cstdint>
#include <string>

#include "fuzz/check/check.h"
#include "pkg/image/registryclient/digest.h"
#include "pkg/image/registryclient/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [ref, err] = registryclient::ParseReference(fuzz::Text(data, size));
  if (err) return 0;
  const std::string text = ref.String();
  auto [again, aerr] = registryclient::ParseReference(text);
  fuzz::Check(!aerr, "a printed reference does not parse: " + text);
  fuzz::Check(again.Locator == ref.Locator && again.Object == ref.Object, "parse-print-parse changed " + text);
  const std::string host = ref.Hostname(), repo = ref.Repository();
  fuzz::Check(!host.empty() && host.find('/') == std::string::npos, "host name of " + text);
  if (ref.Locator.find('/') != std::string::npos) {
    fuzz::Check(host + "/" + repo == ref.Locator, "host and repository of " + text);
    // The repository path names registry URLs: it never climbs out of the repository's part.
    fuzz::Check(("/" + repo + "/").find("/../") == std::string::npos, "repository path of " + text);
  }
  const std::string digest = ref.Digest();
  fuzz::Check(digest.empty() || !registryclient::ValidateDigest(digest), "digest of " + text);
  return 0;
}
