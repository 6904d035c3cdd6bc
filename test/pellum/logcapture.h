// Test helper: collects the main logger's entries as (level, message) pairs.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/kvlog/kvlog.h"

namespace pellumtest {

struct Entry {
  std::string level;
  std::string msg;
  bool operator==(const Entry&) const = default;
};

// A value that doesn't start with a quote comes back unchanged. Otherwise the first and last
// characters are dropped and escapes undone, so "a\tb" in quotes becomes a, a tab, b; an escape
// other than n, t or r yields the escaped character itself.
inline std::string UnquoteValue(std::string_view v) {
  if (v.empty() || v[0] != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    char c = v[i];
    // A backslash directly before the closing quote has nothing to escape, so it is kept as it is.
    if (c != '\\' || i + 2 >= v.size()) {
      out += c;
      continue;
    }
    char e = v[++i];
    out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
  }
  return out;
}

inline Entry ParseLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::size_t lv = line.find(" level=");
  // The message runs to the end of the line, so msg has to be the last field.
  std::size_t ms = line.find(" msg=", lv);
  if (lv == std::string_view::npos || ms == std::string_view::npos) return {"?", std::string(line)};
  return {std::string(line.substr(lv + 7, ms - lv - 7)), UnquoteValue(line.substr(ms + 5))};
}

class LogCapture {
 public:
  explicit LogCapture(kvlog::Level level = kvlog::Level::Trace) {
    kvlog::SetLevel(level);
    // The callback holds this object, so the destructor detaches it before the mutex and the
    // entries go away.
    kvlog::SetOutput([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      entries_.push_back(ParseLine(l));
    });
  }
  ~LogCapture() {
    kvlog::SetOutput(nullptr);
    kvlog::SetLevel(kvlog::Level::Info);
  }
  std::vector<Entry> Take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace pellumtest
