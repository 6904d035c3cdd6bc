// Lexical normalisation of slash-separated paths.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pathclean {

// The shortest equivalent path: doubled slashes folded, "." dropped, ".." resolved against the
// element before it (at the root it is dropped), no trailing slash; "." for an empty result of a
// relative path, "/" for a rooted one. ".." that cannot be resolved stays at the front of a
// relative path.
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; empty when every element is. An
// element may hold several path elements; ".." in one resolves against those before it.
std::string Join(std::initializer_list<std::string_view> elems);

}  // namespace pathclean
