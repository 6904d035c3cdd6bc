/*
 * Reads JSON in two stages: one pass proves the whole text well formed, and everything after that
 * walks the text again without rechecking it. Parse runs the checker, then hands out a Value,
 * which is a view of the text plus a byte budget that it shares with the values taken from it. A
 * Cursor steps through a container by skipping over each entry, so nested values are classified
 * only when they are reached and strings are decoded only on request. The Read functions and
 * ObjectBinder turn values into fields and charge what they keep to the budget. The skipping and
 * decoding helpers have few or no bounds checks, so they may run only on text the checker has
 * accepted.
 */
#include "pkg/jsonio/reader.h"

#include <array>
#include <charconv>
#include <limits>

#include "pkg/ascii/ascii.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/strfmt/utf8.h"

namespace jsonio {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void SkipSpace(std::string_view t, std::size_t* p) {
  while (*p < t.size() && IsSpace(t[*p])) ++*p;
}

// Gives -1 for anything that is not a hex digit. The checker uses that as its test, while Hex4
// relies on the test having been made, since a -1 there would set all the bits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at t[p] (already checked).
char32_t Hex4(std::string_view t, std::size_t p) {
  char32_t r = 0;
  for (std::size_t k = 0; k < 4; ++k) r = (r << 4) | static_cast<char32_t>(HexDigit(t[p + k]));
  return r;
}

// Renders one byte for an error message. Bytes outside printable ASCII are shown in hex, so a raw
// newline appears as '\x0a' and cannot break up the message.
std::string CharText(char c) {
  if (c == '\'') return R"('\'')";
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  return strfmt::Format("'\\x%02x'", static_cast<int>(u));
}

// Checks that t holds exactly one JSON value, with blanks around it. Iterative: nesting costs one
// byte of `open` per level.
class Checker {
 public:
  explicit Checker(std::string_view t) : t_(t) {}

  // The outer loop handles the start of a value, the inner one what follows a finished value. For
  // [1,{}] the bracket is pushed, 1 is read, and the comma returns to the outer loop; {} is pushed
  // and popped at once, then ] empties the stack and the end of the text is success.
  errors::Error Run() {
    std::string open;  // '{' or '[' per open container
    SkipSpace(t_, &p_);
    for (;;) {
      // A value starts at p_.
      if (p_ >= t_.size()) return Eof();
      char c = t_[p_];
      errors::Error err;
      if (c == '{' || c == '[') {
        // Tested before the push, so 10000 nested containers pass and the next one fails.
        if (open.size() >= kMaxDepth) return errors::New(strfmt::Format("exceeded max depth of %d", kMaxDepth));
        open.push_back(c);
        ++p_;
        SkipSpace(t_, &p_);
        if (p_ >= t_.size()) return Eof();
        // An empty container is already a complete value and goes straight to the inner loop. This
        // is the one place where a closing bracket may come without a value before it, so [1,] is
        // refused when the outer loop meets the ].
        if (t_[p_] == (c == '{' ? '}' : ']')) {
          ++p_;
          open.pop_back();
        } else {
          // Key stops at the first byte of the member's value, which is where the outer loop
          // expects to resume.
          if (c == '{' && (err = Key())) return err;
          continue;
        }
      } else if (c == '"') {
        err = String();
      } else if (c == '-' || IsDigit(c)) {
        err = Number();
      } else if (c == 't') {
        err = Literal("true");
      } else if (c == 'f') {
        err = Literal("false");
      } else if (c == 'n') {
        err = Literal("null");
      } else {
        return Bad("looking for beginning of value");
      }
      if (err) return err;
      // After a value: close containers until the next value starts or the text ends.
      for (;;) {
        SkipSpace(t_, &p_);
        // With no container open the single value is complete, so a further non-blank byte is an
        // error.
        if (open.empty()) return p_ < t_.size() ? Bad("after top-level value") : errors::Error{};
        if (p_ >= t_.size()) return Eof();
        bool object = open.back() == '{';
        if (t_[p_] == ',') {
          ++p_;
          SkipSpace(t_, &p_);
          if (object && (err = Key())) return err;
          break;
        }
        if (t_[p_] != (object ? '}' : ']')) return Bad(object ? "after object key:value pair" : "after array element");
        ++p_;
        open.pop_back();
      }
    }
  }

 private:
  static errors::Error Eof() { return errors::New("unexpected end of JSON input"); }
  // Reads the byte at p_, so callers must first make sure that p_ is inside the text.
  errors::Error Bad(std::string_view context) const {
    return errors::New(strfmt::Format("invalid character %s %s", CharText(t_[p_]), context));
  }

  // A member's key and its colon, up to the value.
  errors::Error Key() {
    if (p_ >= t_.size()) return Eof();
    if (t_[p_] != '"') return Bad("looking for beginning of object key string");
    if (auto err = String()) return err;
    SkipSpace(t_, &p_);
    if (p_ >= t_.size()) return Eof();
    if (t_[p_] != ':') return Bad("after object key");
    ++p_;
    SkipSpace(t_, &p_);
    return {};
  }

  // Entered with p_ on the opening quote; on success p_ is just past the closing one.
  errors::Error String() {
    ++p_;
    for (;;) {
      if (p_ >= t_.size()) return Eof();
      auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c == '\\') {
        if (++p_ >= t_.size()) return Eof();
        char e = t_[p_];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++p_ >= t_.size()) return Eof();
            // Only the digits are checked here. Whether surrogates form a pair is settled later,
            // in DecodeString.
            if (HexDigit(t_[p_]) < 0) return Bad("in \\u hexadecimal character escape");
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return Bad("in string escape code");
        }
        ++p_;
      } else if (c < 0x20) {
        return Bad("in string literal");
      } else if (c < 0x80) {
        ++p_;
      } else {
        std::size_t len;
        if (strfmt::DecodeRune(t_, p_, &len) < 0) return Bad("in string literal (not UTF-8)");
        p_ += len;
      }
    }
  }

  // Only the grammar is checked: a number of any size is valid JSON, whatever it is read into.
  errors::Error Number() {
    // The increment runs only when there is a minus sign, so a lone "-" ends as truncated input.
    if (t_[p_] == '-' && ++p_ >= t_.size()) return Eof();
    // A leading zero must stand alone. For 01 this accepts the 0, and Run then reports the 1 as a
    // stray character after the value.
    if (t_[p_] == '0') {
      ++p_;
    } else if (IsDigit(t_[p_])) {
      while (p_ < t_.size() && IsDigit(t_[p_])) ++p_;
    } else {
      return Bad("in numeric literal");
    }
    if (p_ < t_.size() && t_[p_] == '.') {
      if (++p_ >= t_.size()) return Eof();
      if (!IsDigit(t_[p_])) return Bad("after decimal point in numeric literal");
      while (p_ < t_.size() && IsDigit(t_[p_])) ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      if (++p_ >= t_.size()) return Eof();
      if ((t_[p_] == '+' || t_[p_] == '-') && ++p_ >= t_.size()) return Eof();
      if (!IsDigit(t_[p_])) return Bad("in exponent of numeric literal");
      while (p_ < t_.size() && IsDigit(t_[p_])) ++p_;
    }
    return {};
  }

  errors::Error Literal(std::string_view word) {
    // Starts at 1 because Run chose the word by its first letter. A longer word such as truex
    // passes here, and Run rejects the x.
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (++p_ >= t_.size()) return Eof();
      if (t_[p_] != word[k])
        return Bad(strfmt::Format("in literal %s (expecting %s)", std::string(word), CharText(word[k])));
    }
    ++p_;
    return {};
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

// Skipping over checked text: p is at a value's first byte; the result is just past its end.
std::size_t SkipString(std::string_view t, std::size_t p) {
  for (++p;; ++p) {
    if (t[p] == '\\') {
      ++p;
    } else if (t[p] == '"') {
      return p + 1;
    }
  }
}

// One depth counter serves both bracket kinds because the checker has already matched them.
// Strings are skipped whole, so brackets inside them do not count. Numbers and words end at a
// blank, a comma, a closing bracket or the end of the text.
std::size_t SkipValue(std::string_view t, std::size_t p) {
  char c = t[p];
  if (c == '"') return SkipString(t, p);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (;;) {
      c = t[p];
      if (c == '"') {
        p = SkipString(t, p);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return p + 1;
      }
      ++p;
    }
  }
  while (p < t.size() && !IsSpace(t[p]) && t[p] != ',' && t[p] != ']' && t[p] != '}') ++p;
  return p;
}

// Decodes the checked inside of a string literal.
void DecodeString(std::string_view raw, std::string* out) {
  out->reserve(out->size() + raw.size());
  std::size_t p = 0;
  while (p < raw.size()) {
    std::size_t esc = raw.find('\\', p);
    if (esc == std::string_view::npos) esc = raw.size();
    out->append(raw.substr(p, esc - p));
    if (esc == raw.size()) break;
    char e = raw[esc + 1];
    p = esc + 2;
    switch (e) {
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'u': {
        char32_t r = Hex4(raw, p);
        p += 4;
        if (r >= 0xD800 && r < 0xDC00 && p + 6 <= raw.size() && raw[p] == '\\' && raw[p + 1] == 'u') {
          char32_t low = Hex4(raw, p + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          }
        }
        strfmt::AppendRune(*out, r);  // a surrogate left alone becomes U+FFFD
        break;
      }
      default: *out += e;  // " \ /
    }
  }
}

const char* KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Float: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

bool IsNumber(const Value& v) {
  return v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Uint || v.kind() == Value::Kind::Float;
}

// Null succeeds and leaves *out as it was. Negative integers arrive as Int and the others as Uint,
// each with its own range test. Float covers fractions, exponents and integers beyond 64 bits, so
// 1.0 and 1e3 are refused even though their values are whole.
template <class T>
errors::Error ReadInteger(const Value& v, T* out, std::string_view where, std::string_view type) {
  if (v.IsNull()) return {};
  auto bad = [&] {
    return errors::New(strfmt::Format("json: cannot read number %s into %s of type %s", std::string(v.Literal()), where, type));
  };
  if (v.kind() == Value::Kind::Int) {
    // Split by signedness so that a negative number is never compared as a huge unsigned one.
    if constexpr (std::is_signed_v<T>) {
      if (v.Int() < std::numeric_limits<T>::min() || v.Int() > std::numeric_limits<T>::max()) return bad();
    } else {
      // Int is made only from text with a minus sign, so -0 is the one such number an unsigned
      // target accepts.
      if (v.Int() < 0 || static_cast<std::uint64_t>(v.Int()) > std::numeric_limits<T>::max()) return bad();
    }
    *out = static_cast<T>(v.Int());
    return {};
  }
  if (v.kind() == Value::Kind::Uint) {
    // For example, 3000000000 is above the int32 maximum of 2147483647 but fits uint32.
    if (v.Uint() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return bad();
    *out = static_cast<T>(v.Uint());
    return {};
  }
  if (v.kind() == Value::Kind::Float) return bad();
  return TypeError(v, type, where);
}

}  // namespace

Value::Value(std::shared_ptr<Budget> budget, std::string_view text) : budget_(std::move(budget)) { Set(text); }

// The text must be exactly one checked value without blanks around it, as the first byte alone
// decides the kind. Cursor calls this repeatedly on one reused Value, so the old numbers are
// cleared first.
void Value::Set(std::string_view text) {
  text_ = text;
  i_ = 0;
  u_ = 0;
  switch (text[0]) {
    case 'n': kind_ = Kind::Null; return;
    case 't':
    case 'f': kind_ = Kind::Bool; return;
    case '"': kind_ = Kind::String; return;
    case '[': kind_ = Kind::Array; return;
    case '{': kind_ = Kind::Object; return;
    default: break;
  }
  // Integers as written without fraction or exponent, when in range; any other number is a float.
  kind_ = Kind::Float;
  if (text.find_first_of(".eE") != std::string_view::npos) return;
  bool negative = text[0] == '-';
  std::uint64_t magnitude = 0;
  // Adding the bool steps over the minus sign, which from_chars does not accept for an unsigned
  // type. On overflow, as with 18446744073709551616, the kind stays Float.
  auto [end, ec] = std::from_chars(text.data() + negative, text.data() + text.size(), magnitude);
  if (ec != std::errc{} || end != text.data() + text.size()) return;
  if (!negative) {
    kind_ = Kind::Uint;
    u_ = magnitude;
  } else if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    kind_ = Kind::Int;
    // Negating while still unsigned lets a magnitude of 9223372036854775808 become the int64
    // minimum without signed overflow.
    i_ = static_cast<std::int64_t>(0 - magnitude);
  }
}

// Decodes afresh on each call, so callers that need the text more than once should hold on to the
// result.
std::string Value::Str() const {
  std::string out;
  if (kind_ == Kind::String) DecodeString(text_.substr(1, text_.size() - 2), &out);
  return out;
}

// Walks the whole container each time, so the cost grows with its length in the text, nested
// values included. Other kinds give 0, because their cursor starts out done.
std::size_t Value::Size() const {
  Cursor c(*this);
  std::size_t n = 0;
  if (kind_ == Kind::Array) {
    while (c.Next(nullptr)) ++n;
  } else {
    while (c.Next(nullptr, nullptr)) ++n;
  }
  return n;
}

// The total is shared by the values of one Parse and is never lowered, so a string member given
// twice is charged twice. A default-constructed Value has no budget and no bound.
errors::Error Value::Keep(std::size_t bytes, std::string_view where) const {
  if (!budget_) return {};
  budget_->kept += bytes;
  if (budget_->kept <= budget_->limit) return {};
  return errors::New(strfmt::Format("json: cannot read %s: the decoded records would exceed %d bytes for %d bytes of input",
                                    where, budget_->limit, budget_->input));
}

// Keeps a reference to the container, which must outlive the cursor. Starting at offset 1 passes
// the opening bracket; an empty container is done at once.
Cursor::Cursor(const Value& container) : v_(container) {
  done_ = container.kind() != Value::Kind::Array && container.kind() != Value::Kind::Object;
  if (done_) return;
  SkipSpace(v_.text_, &pos_);
  char c = v_.text_[pos_];
  done_ = c == ']' || c == '}';
}

bool Cursor::Next(Value* item) {
  if (done_ || v_.kind() != Value::Kind::Array) return false;
  return Step(item);
}

bool Cursor::Next(std::string_view* key, Value* value) {
  if (done_ || v_.kind() != Value::Kind::Object) return false;
  std::string_view t = v_.text_;
  std::size_t end = SkipString(t, pos_);
  if (key) {
    // Cuts off both quotes. For {"id":1}, pos_ is 1 and end is 5, so the key is the 2 bytes from
    // offset 2.
    std::string_view raw = t.substr(pos_ + 1, end - pos_ - 2);
    // A key without escapes is a view straight into the input. Only an escaped key is decoded into
    // scratch_, which the next escaped key overwrites.
    if (raw.find('\\') == std::string_view::npos) {
      *key = raw;
    } else {
      scratch_.clear();
      DecodeString(raw, &scratch_);
      *key = scratch_;
    }
  }
  pos_ = end;
  SkipSpace(t, &pos_);
  ++pos_;  // the colon
  SkipSpace(t, &pos_);
  return Step(value);
}

// Entered with pos_ on a value's first byte. Afterwards pos_ is on the next entry, or done_ is
// set; the result is true even for the last entry, as it has been delivered.
bool Cursor::Step(Value* value) {
  std::string_view t = v_.text_;
  std::size_t end = SkipValue(t, pos_);
  if (value) {
    // Comparing first avoids touching the shared reference count for every entry when the caller
    // reuses one Value.
    if (value->budget_ != v_.budget_) value->budget_ = v_.budget_;
    value->Set(t.substr(pos_, end - pos_));
  }
  pos_ = end;
  SkipSpace(t, &pos_);
  // In checked text, the only other byte possible here is the container's closing bracket.
  if (t[pos_] == ',') {
    ++pos_;
    SkipSpace(t, &pos_);
  } else {
    done_ = true;
  }
  return true;
}

// The capacity of an empty string is the size of the inline buffer. Beyond it the text has its own
// allocation, with one more byte for the terminating zero.
std::size_t HeapBytes(const std::string& s) {
  static const std::size_t inline_capacity = std::string().capacity();
  return s.capacity() > inline_capacity ? s.capacity() + 1 : 0;
}

errors::Error TypeError(const Value& v, std::string_view want, std::string_view where) {
  std::string got = KindName(v);
  if (IsNumber(v)) got += " " + std::string(v.Literal());
  return errors::New(strfmt::Format("json: cannot read %s into %s of type %s", got, where, want));
}

errors::Error Parse(std::string_view text, Value* out) {
  *out = Value{};
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte-order mark is tolerated
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return errors::New("unexpected end of JSON input");
  // Must come before any Value is made, since the skipping code depends on its result. On failure
  // *out remains null, as set above.
  if (auto err = Checker(text).Run()) return err;
  auto budget = std::make_shared<Value::Budget>();
  budget->input = text.size();
  // A text of 1000 bytes may keep 16 * 1000 + 1048576 = 1064576 bytes.
  budget->limit = kKeepFactor * text.size() + kKeepBase;
  std::size_t start = 0;
  SkipSpace(text, &start);
  *out = Value(std::move(budget), text.substr(start, SkipValue(text, start) - start));
  return {};
}

errors::Error Read(const Value& v, std::string* out, std::string_view where) {
  if (v.IsNull()) return {};
  if (v.kind() != Value::Kind::String) return TypeError(v, "string", where);
  *out = v.Str();
  // Charged after the assignment, when the real capacity is known, so *out already holds the text
  // if this fails.
  return v.Keep(HeapBytes(*out), where);
}

errors::Error Read(const Value& v, bool* out, std::string_view where) {
  if (v.IsNull()) return {};
  if (v.kind() != Value::Kind::Bool) return TypeError(v, "bool", where);
  *out = v.Bool();
  return {};
}

errors::Error Read(const Value& v, std::int64_t* out, std::string_view where) { return ReadInteger(v, out, where, "int64"); }
errors::Error Read(const Value& v, std::int32_t* out, std::string_view where) { return ReadInteger(v, out, where, "int32"); }
errors::Error Read(const Value& v, std::uint32_t* out, std::string_view where) { return ReadInteger(v, out, where, "uint32"); }
errors::Error Read(const Value& v, std::uint64_t* out, std::string_view where) { return ReadInteger(v, out, where, "uint64"); }

errors::Error Read(const Value& v, std::vector<std::uint8_t>* out, std::string_view where) {
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  if (v.kind() != Value::Kind::String) return TypeError(v, "[]byte", where);
  // Built once, on the first call. Every byte outside the alphabet maps to -1, including '='.
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(alphabet[k])] = k;
    return t;
  }();
  const std::string s = v.Str();
  if (s.size() % 4 != 0) return errors::New(strfmt::Format("illegal base64 data in %s", where));
  // Charged before the buffer is reserved. Padding is counted as data, so the charge can be up to
  // two bytes too high.
  if (auto err = v.Keep(s.size() / 4 * 3, where)) return err;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(s.size() / 4 * 3);
  for (std::size_t k = 0; k < s.size(); k += 4) {
    int pad = 0;
    std::uint32_t acc = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[k + j];
      int d;
      // Padding is accepted only in the last two places of the final group, and once it has begun
      // no other character may follow.
      if (c == '=' && k + 4 == s.size() && j >= 2) {
        ++pad;
        d = 0;
      } else {
        if (pad) return errors::New(strfmt::Format("illegal base64 data in %s", where));
        d = table[static_cast<unsigned char>(c)];
        if (d < 0) return errors::New(strfmt::Format("illegal base64 data in %s", where));
      }
      acc = (acc << 6) | static_cast<std::uint32_t>(d);
    }
    // Four characters give 24 bits, and each '=' drops one byte from the end. For QQ==, acc is
    // 0x410000 and only 0x41 is written.
    bytes.push_back(static_cast<std::uint8_t>(acc >> 16));
    if (pad < 2) bytes.push_back(static_cast<std::uint8_t>(acc >> 8));
    if (pad < 1) bytes.push_back(static_cast<std::uint8_t>(acc));
  }
  *out = std::move(bytes);
  return {};
}

// Readers added by Field point back to this binder, so it must not be copied or moved before this
// call, and their destinations must still exist. For null no reader runs and the fields keep what
// they held.
errors::Error ObjectBinder::Finish() {
  if (v_.IsNull()) return {};
  if (v_.kind() != Value::Kind::Object) return TypeError(v_, record_, record_);
  return v_.ForEachMember([this](std::string_view key, const Value& val) -> errors::Error {
    const Entry* match = nullptr;
    for (const auto& f : fields_) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    // A second pass, so that an exact name wins even over a case-insensitive match registered
    // earlier. Among several loose matches the first registered is taken.
    if (!match) {
      for (const auto& f : fields_) {
        if (ascii::EqualFold(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    // A repeated member runs its reader again, in input order, so a later value overwrites an
    // earlier one.
    return match ? match->read(val) : errors::Error{};
  });
}

}  // namespace jsonio
