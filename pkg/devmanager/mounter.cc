/*
 * Builds the argument lists for mount and umount and passes both through one runner, which turns a
 * failure into an error holding the command line, the cause and the program's output.
 */
#include "pkg/devmanager/mounter.h"

#include "pkg/devmanager/internal/joined.h"
#include "pkg/errors/errorf.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/subprocess/subprocess.h"

namespace devmanager {
namespace {

using internal::Joined;

errors::Error Run(const std::vector<std::string>& argv) {
  for (const std::string& a : argv) {
    // Programs receive arguments as NUL-terminated strings, so this one would arrive cut short,
    // naming another path or option.
    if (a.find('\0') != std::string::npos) return errors::New(strfmt::Format("%s: argument %q holds NUL", argv[0], a));
  }
  auto [output, err] = subprocess::Run(argv, subprocess::Capture::Combined);
  if (!err) return {};
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // %w keeps err in the chain, so errors::Is() and errors::As() still find it.
  return errors::Errorf("%s: %w: %s", Joined(argv, " "), err, output);
}

}  // namespace

errors::Error Mounter::Mount(const std::string& source, const std::string& target, const std::string& fsType,
                             const std::vector<std::string>& options) const {
  std::vector<std::string> argv = {"mount"};
  if (!fsType.empty()) argv.insert(argv.end(), {"-t", fsType});
  if (!options.empty()) argv.insert(argv.end(), {"-o", Joined(options, ",")});
  argv.insert(argv.end(), {"--", source, target});
  return Run(argv);
}

errors::Error Mounter::Unmount(const std::string& target) const { return Run({"umount", "--", target}); }

}  // namespace devmanager
