/*
 * Normalises paths as text, without touching the file system. Clean splits at slashes and keeps
 * the surviving parts on a stack, while Join concatenates and calls Clean only when IsClean
 * refuses the result. IsClean must therefore agree with Clean: a wrong true would let Join return
 * an unnormalised path.
 */
#include "pkg/pathclean/pathclean.h"

#include <vector>

namespace pathclean {

namespace {

// Whether Clean would return path unchanged.
bool IsClean(std::string_view path) {
  if (path.empty()) return false;
  // Both are clean, yet the loop below would reject them for an empty or "." part.
  if (path == "/" || path == ".") return true;
  const bool rooted = path[0] == '/';
  bool leadingUp = !rooted;  // ".." stays only at the front of a relative path
  for (std::size_t i = rooted ? 1 : 0;;) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // A trailing slash ends up here too: after "a/" the last part is empty.
    if (part.empty() || part == ".") return false;
    if (part != "..") {
      leadingUp = false;
    } else if (!leadingUp) {
      return false;
    }
    if (j == path.size()) return true;
    i = j + 1;
  }
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With "a/../.." the first ".." pops "a"; the second finds nothing to pop and is kept,
      // giving "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::size_t size = 0;
  for (std::string_view e : elems) size += e.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!out.empty()) out += '/';
    out += e;
  }
  // Most joins are clean already: they are returned without a second copy.
  if (!out.empty() && !IsClean(out)) return Clean(out);
  return out;
}

}  // namespace pathclean
