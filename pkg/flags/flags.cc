/*
 * Keeps a table of named options, each with a closure that parses text into the caller's variable
 * and one that prints it back. The typed registrations store the default at once, while Custom
 * leaves that to its caller. ParseArgs walks the arguments and runs the matching closure for each
 * option, so a later duplicate wins; Parse wraps it for a program's main, printing and exiting on
 * failure. The closures hold bare pointers, so the variables must live as long as the FlagSet is
 * used.
 */
#include "pkg/flags/flags.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "pkg/strfmt/strfmt.h"

namespace flags {

const errors::Error ErrHelp = errors::New("flag: help requested");

namespace {

// Reads an optional sign, then decimal or 0x digits as an unsigned magnitude, and applies the sign
// last. *out is written only on success, and trailing text is an error: "12a" stops at "a" and
// fails.
errors::Error ParseInt(const std::string& text, std::int64_t* out) {
  const char* b = text.data();
  const char* e = b + text.size();
  int base = 10;
  bool neg = false;
  if (b != e && (*b == '-' || *b == '+')) {
    neg = *b == '-';
    ++b;
  }
  // More than two characters are needed, so a bare "0x" stays decimal, stops at "x" and is
  // refused.
  if (e - b > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
    base = 16;
    b += 2;
  }
  std::uint64_t mag = 0;
  auto res = std::from_chars(b, e, mag, base);
  if (b == e || res.ec != std::errc() || res.ptr != e) return errors::New("parse error");
  // The negative side reaches one further: "-9223372036854775808" passes, the same digits without
  // the sign do not.
  if (mag > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return errors::New("value out of range");
  *out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return {};
}

errors::Error ParseBool(const std::string& text, bool* out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* y : yes)
    if (text == y) return *out = true, errors::Error();
  for (auto* n : no)
    if (text == n) return *out = false, errors::Error();
  return errors::New("parse error");
}

}  // namespace

// Registering a name again replaces the earlier option.
void FlagSet::Add(const std::string& name, Flag f) { flags_[name] = std::move(f); }

void FlagSet::String(const std::string& name, std::string* dst, const std::string& def, const std::string& usage) {
  *dst = def;
  Add(name, {usage, def.empty() ? "" : strfmt::Quote(def), "string", false,
             [dst](const std::string& v) {
               *dst = v;
               return errors::Error();
             },
             [dst] { return *dst; }});
}

void FlagSet::Bool(const std::string& name, bool* dst, bool def, const std::string& usage) {
  *dst = def;
  // A default of false is passed as empty text, which makes Usage leave out its default note; Int
  // and Int32 do the same for 0.
  Add(name, {usage, def ? "true" : "", "", true, [dst](const std::string& v) { return ParseBool(v, dst); },
             [dst] { return std::string(*dst ? "true" : "false"); }});
}

void FlagSet::Int(const std::string& name, std::int64_t* dst, std::int64_t def, const std::string& usage) {
  *dst = def;
  Add(name, {usage, def ? std::to_string(def) : "", "int", false,
             [dst](const std::string& v) { return ParseInt(v, dst); }, [dst] { return std::to_string(*dst); }});
}

void FlagSet::Int32(const std::string& name, std::int32_t* dst, std::int32_t def, const std::string& usage) {
  *dst = def;
  Add(name, {usage, def ? std::to_string(def) : "", "int", false,
             [dst](const std::string& v) {
               // Parsed wide first, so that 3000000000 is refused instead of cut to 32 bits, and
               // *dst keeps its old value.
               std::int64_t n;
               if (auto err = ParseInt(v, &n)) return err;
               if (n < INT32_MIN || n > INT32_MAX) return errors::New("value out of range");
               *dst = static_cast<std::int32_t>(n);
               return errors::Error();
             },
             [dst] { return std::to_string(*dst); }});
}

void FlagSet::Custom(const std::string& name, std::function<errors::Error(const std::string&)> set,
                     std::function<std::string()> get, const std::string& def, const std::string& usage,
                     const std::string& kind) {
  Add(name, {usage, def, kind, false, std::move(set), std::move(get)});
}

errors::Error FlagSet::Set(const std::string& name, const std::string& value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return errors::New(strfmt::Format("no such flag -%s", name));
  if (auto err = it->second.set(value))
    return errors::New(strfmt::Format("invalid value %q for flag -%s: %s", value, name, err.Text()));
  return {};
}

void FlagSet::VisitAll(const std::function<void(const std::string&, const std::string&)>& fn) const {
  for (const auto& [name, f] : flags_) fn(name, f.get());
}

// Stops at the first error, with the options before it already set and *rest untouched.
errors::Error FlagSet::ParseArgs(const std::vector<std::string>& args, std::vector<std::string>* rest) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone or a plain argument ends the options
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++i;  // "--"
      break;
    }
    std::string body = arg.substr(dashes);
    // Refuses "---x" and "-=x", which leave no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return errors::New(strfmt::Format("bad flag syntax: %s", arg));
    std::string name = body;
    std::string value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    // Help is considered only when no such option is defined, so a program may define its own -h.
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return ErrHelp;
      return errors::New(strfmt::Format("flag provided but not defined: -%s", name));
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) return errors::New(strfmt::Format("flag needs an argument: -%s", name));
      // The next argument is taken whatever it looks like, so "-n -5" gives -5.
      value = args[++i];
    }
    if (auto err = f.set(value)) {
      return errors::New(strfmt::Format("invalid value %q for flag -%s: %s", value, name, err.Text()));
    }
  }
  if (rest) rest->assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = strfmt::Format("Usage of %s:\n", program_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.kind.empty()) out += " " + f.kind;
    out += "\n    \t" + f.usage;
    if (!f.def.empty()) out += " (default " + f.def + ")";
    out += "\n";
  }
  return out;
}

std::vector<std::string> FlagSet::Parse(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> rest;
  auto err = ParseArgs(args, &rest);
  if (!err) return rest;
  std::string text;
  if (!errors::Is(err, ErrHelp)) text = err.Text() + "\n";
  text += Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(errors::Is(err, ErrHelp) ? 0 : 2);
}

}  // namespace flags
