/*
 * Runs a FlagSet with a string, a truth and an integer option through good and bad command lines,
 * checking the values, the leftover arguments, the usage text and, in child processes, the exit
 * status. Parsing writes straight into Opts, so each case starts from a fresh Opts and a FlagSet
 * made for it.
 */
#include "pkg/flags/flags.h"

#include <gtest/gtest.h>

namespace {

struct Opts {
  std::string level;
  bool halvo = false;
  std::int64_t n = 0;
};

// The options point into *o, not into the returned set, so the set can be returned by value but *o
// must outlive it.
flags::FlagSet Make(Opts* o) {
  flags::FlagSet fs("pellum");
  fs.String("loglevel", &o->level, "debug", "Service log level.");
  fs.Bool("halvo", &o->halvo, true, "Is run in halvo.");
  // A default of 0 is not shown in the usage, so this option's entry ends right after "a number".
  fs.Int("n", &o->n, 0, "a number");
  return fs;
}

TEST(Flags, Syntax) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string level;
    bool halvo;
    std::int64_t n;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, true, "debug", true, 0, {}},
      {{"-loglevel", "warn"}, true, "warn", true, 0, {}},
      {{"--loglevel=info", "-halvo=false"}, true, "info", false, 0, {}},
      {{"-halvo", "false"}, true, "debug", true, 0, {"false"}},  // truth options take a value only with "="
      {{"-halvo=0", "--n", "-5"}, true, "debug", false, -5, {}},
      {{"-n=0x10", "--", "-halvo=false"}, true, "debug", true, 16, {"-halvo=false"}},
      {{"-n=abc"}, false, "", true, 0, {}},
      {{"-n"}, false, "", true, 0, {}},
      {{"-halvo=maybe"}, false, "", true, 0, {}},
      {{"-unknown"}, false, "", true, 0, {}},
      {{"---loglevel=x"}, false, "", true, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Opts o;
    auto fs = Make(&o);
    std::vector<std::string> rest;
    auto err = fs.ParseArgs(c.args, &rest);
    ASSERT_EQ(!err, c.ok) << err.Text();
    // A failed parse may already have set some options, so only the error is checked; the other
    // columns of these cases are unused.
    if (!c.ok) continue;
    EXPECT_EQ(o.level, c.level);
    EXPECT_EQ(o.halvo, c.halvo);
    EXPECT_EQ(o.n, c.n);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(Flags, UsageListsOptionsWithDefaults) {
  Opts o;
  auto fs = Make(&o);
  std::string usage = fs.Usage();
  EXPECT_NE(usage.find("Usage of pellum:"), std::string::npos);
  EXPECT_NE(usage.find("-loglevel string\n    \tService log level. (default \"debug\")"), std::string::npos);
  EXPECT_NE(usage.find("-halvo\n    \tIs run in halvo. (default true)"), std::string::npos);
}

TEST(FlagsDeathTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stderr_re;
  } cases[] = {
      {{"-h"}, 0, "Usage of pellum"},
      {{"-help"}, 0, "Usage of pellum"},
      {{"--help"}, 0, "Usage of pellum"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-n=x"}, 2, "invalid value \"x\" for flag -n"},
  };
  for (const auto& c : cases) {
    // argv holds pointers into these strings, so they must outlive the call to Parse.
    std::vector<std::string> argv_s{"pellum"};
    argv_s.insert(argv_s.end(), c.args.begin(), c.args.end());
    // The block runs in a child process, whose stderr is matched against the pattern. Parse is
    // expected to exit by itself; status 99 would show that it returned.
    EXPECT_EXIT(
        {
          std::vector<char*> argv;
          for (auto& s : argv_s) argv.push_back(s.data());
          Opts o;
          auto fs = Make(&o);
          fs.Parse(static_cast<int>(argv.size()), argv.data());
          std::exit(99);
        },
        ::testing::ExitedWithCode(c.status), c.stderr_re);
  }
}

}  // namespace

TEST(Flags, SetAndVisit) {
  Opts o;
  flags::FlagSet fs = Make(&o);
  std::int32_t sev = 2;
  // The getter prints the number, so the list below has sev=2 and not sev=ERROR.
  fs.Custom("sev", [&sev](const std::string& v) { return v == "ERROR" ? (sev = 2, errors::Error()) : errors::New("bad"); },
            [&sev] { return std::to_string(sev); }, "ERROR", "severity");
  EXPECT_TRUE(fs.Has("halvo"));
  EXPECT_FALSE(fs.Has("version"));
  EXPECT_FALSE(fs.Set("n", "7"));
  // The refused value leaves n at 7, as the visit below shows.
  EXPECT_EQ(fs.Set("n", "x").Text(), "invalid value \"x\" for flag -n: parse error");
  EXPECT_EQ(fs.Set("nope", "1").Text(), "no such flag -nope");
  // The command line overrides what Set gave.
  ASSERT_FALSE(fs.ParseArgs({"-halvo=false"}));
  std::vector<std::string> seen;
  fs.VisitAll([&](const std::string& name, const std::string& value) { seen.push_back(name + "=" + value); });
  // The order is by name, not by registration, and loglevel appears though it was never given.
  EXPECT_EQ(seen, (std::vector<std::string>{"halvo=false", "loglevel=debug", "n=7", "sev=2"}));
  // Set changes the value, not the default the usage shows.
  EXPECT_NE(fs.Usage().find("a number\n"), std::string::npos) << fs.Usage();
}
