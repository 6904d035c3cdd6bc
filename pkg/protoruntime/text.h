// Helpers of the compact one-line text form: each member as "name:value " in field order, nested
// messages as "name:<...> ", texts quoted with the text format's escapes, retained fields last as
// "number:value ".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace protoruntime {

// Appends s between double quotes; \n \r \t \" \\ escaped, other bytes outside printable ASCII as
// three-digit octal escapes.
void AppendQuoted(std::string& out, std::string_view s);

// Appends "name:" and the quoted text, then a blank.
void AppendTextField(std::string& out, std::string_view name, std::string_view value);

// A double in the text form: the fewest digits that read back as the value; inf, -inf, nan.
std::string FormatDouble(double v);

// Appends encoded fields without a schema: "number:value " each, a length-delimited value quoted,
// a varint in decimal, a fixed value in hexadecimal, a group as "number {...} ". Bytes that do not
// form a field end the text with a "/* N unknown bytes */" note.
void AppendUnknownFields(std::string& out, std::span<const std::uint8_t> fields);

}  // namespace protoruntime
