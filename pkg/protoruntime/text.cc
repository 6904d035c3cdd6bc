/*
 * Renders strings, doubles and undecoded wire bytes as text appended to the caller's string. The
 * walk over unknown fields prints each field as soon as it has been read, so what came before a
 * malformed field stays in the output.
 */
#include "pkg/protoruntime/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "pkg/protoruntime/wire.h"

namespace protoruntime {
namespace {

// The text form is best-effort diagnostics over bytes that have not been validated: its own error
// values only end the walk.
const errors::Error errText = errors::New("proto: malformed field");
// WireErrors holds references, so errText has to be defined first and live as long as this object.
const WireErrors textErrors{errText, errText, errText};

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // Unsigned, so that bytes from 0x80 up compare as large values and print in octal: 0xff gives
  // \377.
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // A backslash, three octal digits and the terminating null.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendTextField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out.push_back(':');
  AppendQuoted(out, value);
  out.push_back(' ');
}

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  // Without a precision, to_chars writes the shortest text that reads back exactly, at most 24
  // characters for a double. It adds no terminating null, hence the end pointer below.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

void AppendUnknownFields(std::string& out, std::span<const std::uint8_t> d) {
  std::size_t i = 0;
  while (i < d.size()) {
    std::size_t start = i;
    std::uint64_t tag = 0;
    bool ok = !ReadVarint(d, i, tag, errText);
    // The low three bits are the wire type and the rest the field number: 0x12 is number 2, type
    // 2.
    std::uint64_t number = tag >> 3;
    if (ok) {
      switch (tag & 7) {
        case 0: {
          std::uint64_t v = 0;
          ok = !ReadVarint(d, i, v, errText);
          if (ok) out += std::to_string(number) + ":" + std::to_string(v) + " ";
          break;
        }
        case 1:
        case 5: {
          std::size_t width = (tag & 7) == 1 ? 8 : 4;
          // A successful ReadVarint leaves i at or before the end, so this subtraction cannot
          // wrap.
          ok = d.size() - i >= width;
          if (ok) {
            std::uint64_t v = 0;
            // Little-endian, so it goes from the last byte down: 01 00 00 00 gives 0x1.
            for (std::size_t k = width; k-- > 0;) v = (v << 8) | d[i + k];
            i += width;
            char buf[24];
            std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
            out += std::to_string(number) + ":" + buf + " ";
          }
          break;
        }
        case 2: {
          std::size_t end = 0;
          ok = !ReadLengthDelimited(d, i, end, textErrors);
          if (ok) {
            out += std::to_string(number) + ":";
            AppendQuoted(out, std::string_view(reinterpret_cast<const char*>(d.data()) + i, end - i));
            out.push_back(' ');
            i = end;
          }
          break;
        }
        // No depth is kept: the fields inside a group print through this same loop until its end
        // tag adds the brace.
        case 3:
          out += std::to_string(number) + " {";
          break;
        case 4:
          out += "} ";
          break;
        default:
          ok = false;
      }
    }
    if (!ok) {
      // Counted from the field's tag, since i may already have moved past it.
      out += "/* " + std::to_string(d.size() - start) + " unknown bytes */";
      return;
    }
  }
}

}  // namespace protoruntime
