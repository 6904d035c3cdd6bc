/*
 * Finds fields by a linear scan that ignores ASCII case, so fields sharing a name stay separate
 * entries.
 */
#include "pkg/httpheader/header.h"

#include "pkg/ascii/ascii.h"

namespace httpheader {

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (ascii::EqualFold(k, name)) return v;
  // A field with an empty value gives the same result; Has tells the two apart.
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (ascii::EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (ascii::EqualFold(f.first, name)) return true;
  return false;
}

void Header::Set(std::string_view name, std::string_view value) {
  // The new field goes to the end, with the spelling given here.
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return ascii::EqualFold(f.first, name); });
}

}  // namespace httpheader
