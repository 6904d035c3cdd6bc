// Command-line options of both programs: -name, --name, -name=value, -name value (not for truth
// options, which take a value only with "="); "--" ends the options. -h / -help / --help print the
// usage and end the process with status 0; an unknown option or a bad value prints the error and
// the usage and ends it with status 2.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace flags {

// Returned by ParseArgs for -h / -help.
extern const errors::Error ErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* dst, const std::string& def, const std::string& usage);
  void Bool(const std::string& name, bool* dst, bool def, const std::string& usage);
  void Int(const std::string& name, std::int64_t* dst, std::int64_t def, const std::string& usage);
  void Int32(const std::string& name, std::int32_t* dst, std::int32_t def, const std::string& usage);
  // An option whose value is checked by `set` (e.g. a severity name) and shown in text form by
  // `get`; `def` is shown in the usage.
  void Custom(const std::string& name, std::function<errors::Error(const std::string&)> set,
              std::function<std::string()> get, const std::string& def, const std::string& usage,
              const std::string& kind = "value");

  bool Has(const std::string& name) const { return flags_.count(name) != 0; }
  // Sets a defined option's value as the command line would (the usage keeps its default).
  errors::Error Set(const std::string& name, const std::string& value);
  // Calls fn with every option's name and current value in text form, given or not, in name order.
  void VisitAll(const std::function<void(const std::string& name, const std::string& value)>& fn) const;

  // Parses args (without the program name). Non-option arguments that follow are put in *rest.
  errors::Error ParseArgs(const std::vector<std::string>& args, std::vector<std::string>* rest = nullptr);
  // ParseArgs over argv[1..]; prints and exits on help (0) or error (2).
  std::vector<std::string> Parse(int argc, char** argv);

  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string def;
    std::string kind;
    bool is_bool = false;
    std::function<errors::Error(const std::string&)> set;
    std::function<std::string()> get;
  };
  void Add(const std::string& name, Flag f);

  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace flags
