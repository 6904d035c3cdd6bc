// The text form: under the compact rules the runtime's "name:value " form in field order (map
// entries in key order); otherwise the records' own "&Type{Member:value,...}" form.
#include <map>
#include <string>

#include "tools/protoc-gen-agent/emitters.h"

namespace agentgen {
namespace {

// Picks the emitted statement that appends one value. EmitEach supplies the loop or presence test
// around it and the expression for $v$, so the templates here test nothing themselves. Each piece
// ends in a space, which is what separates fields in the finished text.
const char* CompactValue(const Field& f) {
  switch (f.kind) {
    case Kind::kString:
      return "::protoruntime::AppendTextField(out, \"$name$\", $v$);\n";
    case Kind::kBytes:
      return R"code(
::protoruntime::AppendTextField(out, "$name$", std::string_view(reinterpret_cast<const char*>($v$.data()), $v$.size()));
)code";
    case Kind::kMessage:
      if (f.foreign) {
        // Another schema's record may have a text form of its own: shown, like the Kubernetes
        // objects, as its encoded fields by number.
        return R"code(
{
  out += "$name$:<";
  ::protoruntime::Bytes enc;
  (void)::protoruntime::Marshal($v$, enc);
  ::protoruntime::AppendUnknownFields(out, enc);
  out += "> ";
}
)code";
      }
      return R"code(
out += "$name$:<";
out += $v$.String();
out += "> ";
)code";
    case Kind::kBool:
      return "out += $v$ ? \"$name$:true \" : \"$name$:false \";\n";
    case Kind::kDouble:
      return "out += \"$name$:\" + ::protoruntime::FormatDouble($v$) + \" \";\n";
    // The remaining kinds print as plain numbers: a field named size holding 80 gives "size:80 ".
    default:
      return "out += \"$name$:\" + std::to_string($v$) + \" \";\n";
  }
}

// The emitted code reads v, the reference that the loop in EmitMapText declares. A null record
// value adds nothing, so such an entry shows its key alone.
const char* CompactMapValue(Kind valueKind) {
  switch (valueKind) {
    case Kind::kBool:
      return "out += v ? \"value:true \" : \"value:false \";\n";
    case Kind::kString:
      return "::protoruntime::AppendTextField(out, \"value\", v);\n";
    default:
      return "if (v) out += \"value:<\" + v->String() + \"> \";\n";
  }
}

// In the compact text form map entries print as "name:<key:... value:... > ", in key order.
void EmitMapText(Printer& p, const Field& f) {
  const Vars vars = {{"name", f.name}, {"member", f.member}};
  // The map may have no key order of its own, so the emitted code sorts pointers to its keys and
  // looks each value up again. The pointers stay valid because String is const and the loop leaves
  // the map alone.
  Emit(p, vars, R"code(
{
  std::vector<const std::string*> keys;
  for (const auto& entry : $member$) keys.push_back(&entry.first);
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
  for (const std::string* k : keys) {
    const auto& v = $member$.at(*k);
    out += "$name$:<";
    ::protoruntime::AppendTextField(out, "key", *k);
)code");
  {
    Nested value(p, 2);
    Emit(p, CompactMapValue(f.valueKind));
  }
  Emit(p, R"code(
    out += "> ";
  }
}
)code");
}

// Unset fields leave no trace here, as EmitEach guards them, while members held by value are
// printed whatever they contain. Unknown fields come last, after all the named ones.
void EmitCompactText(Printer& p, const Schema& s, const Record& r) {
  Emit(p, {{"name", r.name}}, R"code(
std::string $name$::String() const {
  std::string out;
)code");
  {
    Nested body(p, 1);
    for (const Field& f : r.fields) {
      // Maps have to branch off before EmitEach, which knows lists, members held by value and
      // single guarded members, but has no loop over keys and values.
      if (f.kind == Kind::kMap) {
        EmitMapText(p, f);
        continue;
      }
      // A list repeats the field name for each element, in list order, since the whole "name:value
      // " template stands inside the loop.
      EmitEach(p, f, false, [&](const std::string& v) { Emit(p, {{"name", f.name}, {"v", v}}, CompactValue(f)); });
    }
    if (s.rules.retainUnknown) Emit(p, "::protoruntime::AppendUnknownFields(out, XXX_unrecognized);\n");
  }
  Emit(p, R"code(
  return out;
}

)code");
}

// A member's value in the records' own form. A record held by value, and each list element,
// prints without its leading "&"; a null record prints "nil".
const char* OwnValue(const Field& f) {
  // The order of the tests matters: map and list come before the kind, because for a list the kind
  // describes the element and not the member.
  if (f.kind == Kind::kMap) {
    return R"code(
out += "map[string]string{";
for (const auto& [k, v] : $member$) {
  out += k;
  out += ": ";
  out += v;
  out += ',';
}
out += '}';
)code";
  }
  // String() of a record starts with "&", so substr(1) turns "&A{X:1,}" into "A{X:1,}". The view
  // points into a temporary string, which lives until the end of the statement that copies from
  // it.
  if (f.repeated) {
    return R"code(
out += "[]$type${";
for (const auto& e : $member$) {
  out += std::string_view(e.String()).substr(1);
  out += ',';
}
out += '}';
)code";
  }
  // Must come before the by-value test, which would cut off the first character of the time's
  // text.
  if (f.kind == Kind::kMessage && f.isTime) return "out += $member$.String();\n";
  if (f.kind == Kind::kMessage && f.byValue) return "out += std::string_view($member$.String()).substr(1);\n";
  if (f.kind == Kind::kMessage) return "out += $member$ ? $member$->String() : \"nil\";\n";
  // The suffix makes this the helper that EmitTextDeclarations declares; the member's type selects
  // the overload.
  if (f.optional) return "out += valueToString$suffix$($member$);\n";
  switch (f.kind) {
    case Kind::kString:
      return "out += $member$;\n";
    case Kind::kBool:
      return "out += $member$ ? \"true\" : \"false\";\n";
    case Kind::kDouble:
      return "out += ::protoruntime::FormatDoubleShort($member$);\n";
    default:
      return "out += std::to_string($member$);\n";
  }
}

// Unlike the compact form, every member is printed, set or not, and a comma follows each,
// including the last. A record T with a number A of 1 and an absent optional number B gives
// "&T{A:1,B:nil,}".
void EmitOwnText(Printer& p, const Schema& s, const Record& r) {
  Emit(p, {{"name", r.name}}, R"code(
std::string $name$::String() const {
  std::string out = "&$name${";
)code");
  {
    Nested body(p, 1);
    for (const Field& f : r.fields) {
      const Vars vars = {{"member", f.member}, {"suffix", s.suffix}, {"type", f.recordName}};
      Emit(p, vars, "out += \"$member$:\";\n");
      Emit(p, vars, OwnValue(f));
      Emit(p, "out += ',';\n");
    }
  }
  Emit(p, R"code(
  out += '}';
  return out;
}

)code");
}

}  // namespace

void EmitTextDeclarations(Printer& p, const Schema& s) {
  if (s.rules.compactText) return;
  for (const auto& t : s.memberTypes) Emit(p, {{"type", t}}, "using $type$ = std::string;\n");
  Emit(p, {{"suffix", s.suffix}}, R"code(
// The text of an optional number: "nil" when absent, else "*" and the value.
std::string valueToString$suffix$(const std::optional<std::uint64_t>& v);
std::string valueToString$suffix$(const std::optional<std::int64_t>& v);

)code");
}

void EmitTextDefinitions(Printer& p, const Schema& s) {
  if (s.rules.compactText) return;
  // The types must match the two overloads declared by EmitTextDeclarations. An absent number
  // gives "nil" and a present 5 gives "*5".
  for (const char* t : {"std::uint64_t", "std::int64_t"}) {
    Emit(p, {{"suffix", s.suffix}, {"type", t}}, R"code(
std::string valueToString$suffix$(const std::optional<$type$>& v) {
  return v ? "*" + std::to_string(*v) : "nil";
}

)code");
  }
}

// Tests the same flag as the declarations and definitions above, so the valueToString helpers
// exist exactly when the records' own form may call them.
void EmitText(Printer& p, const Schema& s, const Record& r) {
  if (s.rules.compactText) {
    EmitCompactText(p, s, r);
  } else {
    EmitOwnText(p, s, r);
  }
}

}  // namespace agentgen
