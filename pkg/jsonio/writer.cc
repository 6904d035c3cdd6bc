/*
 * Builds JSON text by appending straight to one string, without an intermediate tree. Every key
 * and value first passes through Separate, which uses after_key_ and the first_ stack to decide
 * whether a comma is due. Callers must pair Begin and End calls and write one value after each
 * Key, since nesting is not checked here. Keys and strings share AppendQuoted.
 */
#include "pkg/jsonio/writer.h"

#include <cstdio>

#include "pkg/strfmt/utf8.h"

namespace jsonio {

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: copy it when valid, else write \ufffd for its first byte.
    std::size_t n;
    int r = strfmt::DecodeRune(s, i, &n);
    if (r < 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// In [1,2] the 1 finds first_.back() true and clears it, and the 2 finds it false and adds the
// comma. In an object Key places the comma, so the value after it only resets after_key_. A
// top-level value has an empty stack and gets no comma.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
}
// Needs an open container, as pop_back on an empty vector is undefined.
void Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
}
void Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}
void Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
}
void Writer::Key(std::string_view name) {
  Separate();
  AppendQuoted(out_, name);
  out_ += ':';
  after_key_ = true;
}
void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
}
void Writer::Int(std::int64_t v) {
  Separate();
  out_ += std::to_string(v);
}
void Writer::Uint(std::uint64_t v) {
  Separate();
  out_ += std::to_string(v);
}
void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}
void Writer::Null() {
  Separate();
  out_ += "null";
}
// The text goes in unescaped, so it must be one complete JSON value.
void Writer::Raw(std::string_view json) {
  Separate();
  out_ += json;
}
void Writer::Base64(const std::vector<std::uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Separate();
  out_ += '"';
  std::size_t k = 0;
  for (; k + 3 <= bytes.size(); k += 3) {
    std::uint32_t v = (bytes[k] << 16) | (bytes[k + 1] << 8) | bytes[k + 2];
    out_ += alphabet[v >> 18];
    out_ += alphabet[(v >> 12) & 63];
    out_ += alphabet[(v >> 6) & 63];
    out_ += alphabet[v & 63];
  }
  // One or two bytes are left over. A single 0x4d gives v = 0x4d0000, whose top two 6-bit groups
  // are 19 and 16, so the output is TQ==.
  if (std::size_t rest = bytes.size() - k) {
    std::uint32_t v = bytes[k] << 16;
    if (rest == 2) v |= bytes[k + 1] << 8;
    out_ += alphabet[v >> 18];
    out_ += alphabet[(v >> 12) & 63];
    out_ += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out_ += '=';
  }
  out_ += '"';
}

}  // namespace jsonio
