// The text form: under the compact rules the runtime's "name:value " form in field order (map
// entries in key order); otherwise the records' own "&Type{Member:value,...}" form.
#include <map>
#include <string>

#include "tools/protoc-gen-agent/emitters.h"

namespace agentgen {
namespace {

using Vars = std::map<std::string, std::string>;

const char* CompactValue(const Field& f) {
  switch (f.kind) {
    case Kind::kString:
      return "    ::protoruntime::AppendTextField(out, \"$name$\", $v$);\n";
    case Kind::kBytes:
      return "    ::protoruntime::AppendTextField(out, \"$name$\", std::string_view(reinterpret_cast<const char*>("
             "$v$.data()), $v$.size()));\n";
    case Kind::kMessage:
      if (f.foreign) {
        // Another schema's record may have a text form of its own: shown, like the Kubernetes
        // objects, as its encoded fields by number.
        return "    {\n"
               "      out += \"$name$:<\";\n"
               "      ::protoruntime::Bytes enc;\n"
               "      (void)::protoruntime::Marshal($v$, enc);\n"
               "      ::protoruntime::AppendUnknownFields(out, enc);\n"
               "      out += \"> \";\n"
               "    }\n";
      }
      return "    out += \"$name$:<\";\n"
             "    out += $v$.String();\n"
             "    out += \"> \";\n";
    case Kind::kBool:
      return "    out += $v$ ? \"$name$:true \" : \"$name$:false \";\n";
    case Kind::kDouble:
      return "    out += \"$name$:\" + ::protoruntime::FormatDouble($v$) + \" \";\n";
    default:
      return "    out += \"$name$:\" + std::to_string($v$) + \" \";\n";
  }
}

// In the compact text form map entries print as "name:<key:... value:... > ", in key order.
void EmitMapText(Printer& p, const Field& f) {
  const Vars vars = {{"name", f.name}, {"member", f.member}};
  p.Print(vars,
          "  {\n"
          "    std::vector<const std::string*> keys;\n"
          "    for (const auto& entry : $member$) keys.push_back(&entry.first);\n"
          "    std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });\n"
          "    for (const std::string* k : keys) {\n"
          "      const auto& v = $member$.at(*k);\n"
          "      out += \"$name$:<\";\n"
          "      ::protoruntime::AppendTextField(out, \"key\", *k);\n");
  switch (f.valueKind) {
    case Kind::kBool:
      p.Print("      out += v ? \"value:true \" : \"value:false \";\n");
      break;
    case Kind::kString:
      p.Print("      ::protoruntime::AppendTextField(out, \"value\", v);\n");
      break;
    default:
      p.Print("      if (v) out += \"value:<\" + v->String() + \"> \";\n");
  }
  p.Print(
      "      out += \"> \";\n"
      "    }\n"
      "  }\n");
}

void EmitCompactText(Printer& p, const Schema& s, const Record& r) {
  p.Print(
      "std::string $name$::String() const {\n"
      "  std::string out;\n",
      "name", r.name);
  for (const Field& f : r.fields) {
    if (f.kind == Kind::kMap) {
      EmitMapText(p, f);
      continue;
    }
    EmitEach(p, f, false, [&](const std::string& v) { p.Print(Vars{{"name", f.name}, {"v", v}}, CompactValue(f)); });
  }
  if (s.rules.retainUnknown) p.Print("  ::protoruntime::AppendUnknownFields(out, XXX_unrecognized);\n");
  p.Print(
      "  return out;\n"
      "}\n\n");
}

// A member's value in the records' own form. A record held by value, and each list element,
// prints without its leading "&"; a null record prints "nil".
const char* OwnValue(const Field& f) {
  if (f.kind == Kind::kMap) {
    return "  out += \"map[string]string{\";\n"
           "  for (const auto& [k, v] : $member$) {\n"
           "    out += k;\n"
           "    out += \": \";\n"
           "    out += v;\n"
           "    out += ',';\n"
           "  }\n"
           "  out += '}';\n";
  }
  if (f.repeated) {
    return "  out += \"[]$type${\";\n"
           "  for (const auto& e : $member$) {\n"
           "    out += std::string_view(e.String()).substr(1);\n"
           "    out += ',';\n"
           "  }\n"
           "  out += '}';\n";
  }
  if (f.kind == Kind::kMessage && f.isTime) return "  out += $member$.String();\n";
  if (f.kind == Kind::kMessage && f.byValue) return "  out += std::string_view($member$.String()).substr(1);\n";
  if (f.kind == Kind::kMessage) return "  out += $member$ ? $member$->String() : \"nil\";\n";
  if (f.optional) return "  out += valueToString$suffix$($member$);\n";
  switch (f.kind) {
    case Kind::kString:
      return "  out += $member$;\n";
    case Kind::kBool:
      return "  out += $member$ ? \"true\" : \"false\";\n";
    case Kind::kDouble:
      return "  out += ::protoruntime::FormatDoubleShort($member$);\n";
    default:
      return "  out += std::to_string($member$);\n";
  }
}

void EmitOwnText(Printer& p, const Schema& s, const Record& r) {
  p.Print(
      "std::string $name$::String() const {\n"
      "  std::string out = \"&$name${\";\n",
      "name", r.name);
  for (const Field& f : r.fields) {
    Vars vars = {{"member", f.member}, {"suffix", s.suffix}};
    if (f.repeated) vars["type"] = f.recordName;
    p.Print(vars, "  out += \"$member$:\";\n");
    p.Print(vars, OwnValue(f));
    p.Print("  out += ',';\n");
  }
  p.Print(
      "  out += '}';\n"
      "  return out;\n"
      "}\n\n");
}

}  // namespace

void EmitTextDeclarations(Printer& p, const Schema& s) {
  if (s.rules.compactText) return;
  for (const auto& t : s.memberTypes) p.Print("using $type$ = std::string;\n", "type", t);
  p.Print(
      "// The text of an optional number: \"nil\" when absent, else \"*\" and the value.\n"
      "std::string valueToString$suffix$(const std::optional<std::uint64_t>& v);\n"
      "std::string valueToString$suffix$(const std::optional<std::int64_t>& v);\n\n",
      "suffix", s.suffix);
}

void EmitTextDefinitions(Printer& p, const Schema& s) {
  if (s.rules.compactText) return;
  for (const char* t : {"std::uint64_t", "std::int64_t"}) {
    p.Print(
        "std::string valueToString$suffix$(const std::optional<$type$>& v) {\n"
        "  return v ? \"*\" + std::to_string(*v) : \"nil\";\n"
        "}\n\n",
        "suffix", s.suffix, "type", t);
  }
}

void EmitText(Printer& p, const Schema& s, const Record& r) {
  if (s.rules.compactText) {
    EmitCompactText(p, s, r);
  } else {
    EmitOwnText(p, s, r);
  }
}

}  // namespace agentgen
