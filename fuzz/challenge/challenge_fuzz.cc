// WWW-Authenticate challenges of a registry's 401 answers (one header value per input line).
// Oracles: schemes and parameter names come out in lower case and never hold the separators that
// end them; the parser returns for any input (no loop on a lone quote or separator).
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check/check.h"
#include "pkg/image/registryclient/auth.h"

namespace {

bool Lower(const std::string& s) {
  for (unsigned char c : s)
    if (std::tolower(c) != c) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> values;
  std::string_view in = fuzz::Text(data, size);
  while (true) {
    auto nl = in.find('\n');
    values.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  for (const auto& c : registryclient::ParseChallenges(values)) {
    fuzz::Check(!c.scheme.empty() && Lower(c.scheme), "scheme " + c.scheme);
    fuzz::Check(c.scheme.find_first_of(" ,") == std::string::npos, "scheme " + c.scheme);
    for (const auto& [name, value] : c.params) {
      fuzz::Check(Lower(name), "parameter name " + name);
      fuzz::Check(name.find_first_of("=, ") == std::string::npos, "parameter name " + name);
    }
  }
  for (const auto& v : values) (void)registryclient::URLHost(v);
  return 0;
}
