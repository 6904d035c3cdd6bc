// UTF-8 decoding and encoding of single code points, shared by the formatters and the JSON codec.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace strfmt {

// Decodes the UTF-8 sequence at s[i]: returns its code point and sets *len to its length, or
// returns -1 (and *len = 1) when s[i] starts no valid sequence (overlong forms, surrogates and
// code points above U+10FFFF are invalid).
int DecodeRune(std::string_view s, std::size_t i, std::size_t* len);

// Appends the UTF-8 form of a code point (a surrogate or an out-of-range value as U+FFFD).
void AppendRune(std::string& out, char32_t r);

}  // namespace strfmt
