/*
 * Guesses a content type from the first bytes of a body. Tags are tried before the search for
 * binary bytes, so an HTML start wins even if such bytes follow.
 */
#include "pkg/httpserver/internal/sniff.h"

#include <strings.h>

#include "pkg/ascii/ascii.h"

namespace httpserver {

namespace {
bool IsBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool StartsWithTag(std::string_view data, std::string_view tag) {
  // A byte must follow the tag: "<header>" is no "<head", since an "e" comes next.
  if (data.size() < tag.size() + 1) return false;
  if (!ascii::HasPrefixFold(data, tag)) return false;
  char after = data[tag.size()];
  return after == ' ' || after == '>';
}
}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  std::string_view trimmed = data;
  while (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t' || trimmed[0] == '\n' ||
                              trimmed[0] == '\r' || trimmed[0] == '\f')) {
    trimmed.remove_prefix(1);
  }
  for (std::string_view tag : {"<!DOCTYPE HTML", "<html", "<head", "<body"}) {
    if (StartsWithTag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace httpserver
