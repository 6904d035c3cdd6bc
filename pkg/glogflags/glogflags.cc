/*
 * Carries glog's options from the program's own command line to glog. Register puts them on a
 * FlagSet that writes into one static Values; Init reads them back as text, hands each to gflags
 * by name and only then starts glog. Register must therefore run before the command line is
 * parsed, and Init after it.
 */
#include "pkg/glogflags/glogflags.h"

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "pkg/ascii/ascii.h"
#include "pkg/strfmt/strfmt.h"

namespace glogflags {
namespace {

// Where the command line puts the options' values; Init copies them into glog's flags by name.
struct Values {
  std::string log_dir, log_link, vmodule, log_backtrace_at;
  std::int32_t logbuflevel = 0, v = 0;
  bool logtostderr = false, alsologtostderr = false;
  // Custom does not store its default, so this initial value has to agree with the "ERROR" that
  // Register shows in the usage.
  std::int32_t stderrthreshold = google::GLOG_ERROR;
};
// The options the logger defines, by name.
const std::string kOptions[] = {"log_dir",         "log_link", "logbuflevel", "logtostderr",     "alsologtostderr",
                                "stderrthreshold", "v",        "vmodule",     "log_backtrace_at"};

// The object is static, so the pointers Register hands out stay valid after it returns.
Values& values() {
  static Values v;
  return v;
}

// Takes a name in any case or a digit from 0 to 3: "warning" and "1" both give 1. On failure *out
// is untouched.
errors::Error ParseSeverity(const std::string& text, std::int32_t* out) {
  std::string upper = ascii::Upper(text);
  static const std::pair<const char*, int> names[] = {
      {"INFO", google::GLOG_INFO}, {"WARNING", google::GLOG_WARNING}, {"ERROR", google::GLOG_ERROR},
      {"FATAL", google::GLOG_FATAL}, {"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}};
  for (const auto& [n, v] : names) {
    if (upper == n) {
      *out = v;
      return {};
    }
  }
  return errors::New(strfmt::Format("unknown severity %q", text));
}

}  // namespace

void Register(flags::FlagSet& fs) {
  Values& v = values();
  fs.String("log_dir", &v.log_dir, "", "If non-empty, write log files in this directory");
  fs.String("log_link", &v.log_link, "", "If non-empty, add symbolic links in this directory to the log files");
  fs.Int32("logbuflevel", &v.logbuflevel, 0,
           "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means buffer INFO only)");
  fs.Bool("logtostderr", &v.logtostderr, false, "log to standard error instead of files");
  fs.Bool("alsologtostderr", &v.alsologtostderr, false, "log to standard error as well as files");
  // The getter gives the number, not the name, because glog's own flag is an integer.
  fs.Custom(
      "stderrthreshold", [&v](const std::string& s) { return ParseSeverity(s, &v.stderrthreshold); },
      [&v] { return std::to_string(v.stderrthreshold); }, "ERROR", "logs at or above this threshold go to stderr",
      "severity");
  fs.Int32("v", &v.v, 0, "log level for V logs");
  fs.String("vmodule", &v.vmodule, "", "comma-separated list of pattern=N settings for file-filtered logging");
  fs.String("log_backtrace_at", &v.log_backtrace_at, "", "when logging hits line file:N, emit a stack trace");
}

void Init(const char* program, const flags::FlagSet& fs) {
  // The logger's own option set is given no command line: each of its options takes the value of
  // the option of the same name in fs, in text form.
  fs.VisitAll([](const std::string& name, const std::string& value) {
    // fs may also hold options that are not glog's; these are passed over.
    if (std::find(std::begin(kOptions), std::end(kOptions), name) == std::end(kOptions)) return;
    // gflags returns an empty string when it knows no such flag or refuses the value.
    if (gflags::SetCommandLineOption(name.c_str(), value.c_str()).empty()) {
      std::fprintf(stderr, "invalid value %s for flag -%s\n", value.c_str(), name.c_str());
      std::exit(2);
    }
  });
  google::InitGoogleLogging(program);
}

// INFO is the lowest severity, so this flushes the files of the higher ones too.
void Flush() { google::FlushLogFiles(google::GLOG_INFO); }

}  // namespace glogflags
