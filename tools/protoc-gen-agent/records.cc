// The record classes: members as the rules hold them, the operations every record offers, getters
// where the rules ask for them; and the definitions of reset and of the bridges to the runtime's
// generic operations.
#include <map>
#include <string>

#include "tools/protoc-gen-agent/emitters.h"

namespace agentgen {
namespace {

// Writes the record classes and the out-of-class bodies of their reset, merge, discard and
// visiting operations. EmitRecords declares all class names and then defines the classes;
// EmitReset and EmitBridges supply bodies for what those classes declare, so a signature changed
// in one place must change in the other. How a field is held decides its member, its getter and
// how it is visited, and the rules decide whether unknown fields and getters appear at all.
// Nothing is kept between calls.
const char* Getter(const Field& f) {
  // This has to come first: a list of texts or records would otherwise match a later test on its
  // kind and be treated as a single value.
  if (f.repeated || f.kind == Kind::kMap) return "const $type$& Get$member$() const { return $member$; }\n";
  if (f.kind == Kind::kMessage) return "const $elem$* Get$member$() const { return $member$.get(); }\n";
  // The getter returns a reference, so an absent text needs an object that outlives the call; the
  // static empty string is that object.
  if (f.optional && f.kind == Kind::kString) {
    return R"code(
const std::string& Get$member$() const {
  static const std::string empty;
  return $member$ ? *$member$ : empty;
}
)code";
  }
  // The optional itself is returned, so a caller can still tell absent bytes from empty ones.
  if (f.optional && f.kind == Kind::kBytes) return "const $type$& Get$member$() const { return $member$; }\n";
  // An absent number or bool reads as its zero value: a missing int32 and a stored 0 both give 0.
  if (f.optional) return "$elem$ Get$member$() const { return $member$.value_or($elem${}); }\n";
  if (f.kind == Kind::kString || f.kind == Kind::kBytes) {
    return "const $elem$& Get$member$() const { return $member$; }\n";
  }
  return "$elem$ Get$member$() const { return $member$; }\n";
}

void EmitRecord(Printer& p, const Schema& s, const Record& r) {
  const Vars vars = {{"name", r.name}, {"full", r.fullName}};
  Emit(p, vars, R"code(
class $name$ final : public ::protoruntime::Message {
 public:
)code");
  {
    Nested members(p, 1);
    // The braces zero the scalars, which have no default of their own, so a new record starts with
    // 0 and false.
    for (const Field& f : r.fields) Emit(p, {{"type", MemberType(s, f)}, {"member", f.member}}, "$type$ $member${};\n");
    // The reader appends to this member under the same rule, so the two conditions must stay alike
    // or the generated code does not compile.
    if (s.rules.retainUnknown) {
      Emit(p, R"code(
::protoruntime::Bytes XXX_unrecognized;  // fields the schema does not name, as they arrived
std::int32_t XXX_sizecache = 0;
)code");
    }
    Emit(p, vars, R"code(

std::string_view TypeName() const override { return "$full$"; }
std::size_t Size() const override;
errors::Result<::protoruntime::Bytes> Marshal() const;
errors::Result<std::size_t> MarshalTo(std::span<std::uint8_t> dAtA) const;
errors::Result<std::size_t> MarshalToSizedBuffer(std::span<std::uint8_t> dAtA) const override;
errors::Error Unmarshal(std::span<const std::uint8_t> dAtA) override;
void Reset() override;
std::string String() const override;
void ProtoMessage() const {}
std::pair<std::span<const std::uint8_t>, std::vector<int>> Descriptor() const;
errors::Error XXX_Unmarshal(std::span<const std::uint8_t> b) { return Unmarshal(b); }
errors::Result<::protoruntime::Bytes> XXX_Marshal(::protoruntime::Bytes b, bool deterministic) const;
errors::Error XXX_Merge(const $name$& src);
std::size_t XXX_Size() const { return Size(); }
void XXX_DiscardUnknown();
)code");
    if (s.rules.retainUnknown) {
      Emit(p, "::protoruntime::Bytes* RetainedFields() override { return &XXX_unrecognized; }\n");
    }
    Emit(p, "void ForEachNested(const std::function<void(::protoruntime::Message&)>& fn) override;\n");
    if (s.rules.getters && !r.fields.empty()) {
      p.Print("\n");
      for (const Field& f : r.fields) {
        Emit(p, {{"type", MemberType(s, f)}, {"member", f.member}, {"elem", f.elem}}, Getter(f));
      }
    }
  }
  Emit(p, "};\n\n");
}

// How fn visits the records that f holds; null where f holds none (time stamps are values).
const char* NestedVisit(const Field& f) {
  // Tested ahead of the kind check below, which would drop maps altogether. An entry can hold a
  // null record when its input had no value, hence the check in the emitted loop.
  if (f.kind == Kind::kMap && f.valueKind == Kind::kMessage) {
    return R"code(
for (auto& entry : $member$) {
  if (entry.second) fn(*entry.second);
}
)code";
  }
  // Maps of texts or bools end here too, since their kind is kMap.
  if (f.kind != Kind::kMessage || f.isTime) return nullptr;
  if (f.repeated) return "for (auto& e : $member$) fn(e);\n";
  // A record held by value is always there and has no pointer to test, so it is told apart before
  // the last case.
  if (f.byValue) return "fn($member$);\n";
  return "if ($member$) fn(*$member$);\n";
}

// The records a record holds, handed to fn one by one.
void EmitForEachNested(Printer& p, const Record& r) {
  Emit(p, {{"name", r.name}}, R"code(
void $name$::ForEachNested(const std::function<void(::protoruntime::Message&)>& fn) {
)code");
  {
    Nested body(p, 1);
    bool any = false;
    for (const Field& f : r.fields) {
      if (const char* visit = NestedVisit(f)) {
        Emit(p, {{"member", f.member}}, visit);
        any = true;
      }
    }
    // With no records to visit, the parameter would be unused and draw a compiler warning.
    if (!any) Emit(p, "(void)fn;\n");
  }
  Emit(p, "}\n\n");
}

}  // namespace

void EmitRecords(Printer& p, const Schema& s) {
  for (const Record& r : s.records) Emit(p, {{"name", r.name}}, "class $name$;\n");
  p.Print("\n");
  // Follows the order of records, in which what a record holds comes first: a member held by value
  // needs its class complete, and the forward declarations above do not give that.
  for (const Record& r : s.records) EmitRecord(p, s, r);
}

void EmitReset(Printer& p, const Record& r) {
  // Assigning a fresh record also empties the retained unknown fields and the cached size, as they
  // are plain members.
  Emit(p, {{"name", r.name}}, "void $name$::Reset() { *this = $name$(); }\n\n");
}

void EmitBridges(Printer& p, const Schema& s, const Record& r) {
  const Vars vars = {{"name", r.name}};
  Emit(p, vars, R"code(
errors::Result<::protoruntime::Bytes> $name$::XXX_Marshal(::protoruntime::Bytes b, bool deterministic) const {
)code");
  // Only under this rule does the flag change the path: a deterministic call goes through the
  // runtime's generic routine, and on failure returns empty bytes with the error. Otherwise the
  // flag is accepted and ignored.
  if (s.rules.genericDeterministic) {
    Emit(p, R"code(
  if (deterministic) {
    if (auto err = ::protoruntime::Marshal(*this, b)) return {{}, err};
    return {std::move(b), {}};
  }
)code");
  } else {
    Emit(p, "  (void)deterministic;\n");
  }
  Emit(p, vars, R"code(
  return ::protoruntime::MarshalIntoCapacity(*this, std::move(b));
}

errors::Error $name$::XXX_Merge(const $name$& src) { return ::protoruntime::Merge(*this, src); }

void $name$::XXX_DiscardUnknown() { ::protoruntime::DiscardUnknown(*this); }

)code");
  EmitForEachNested(p, r);
}

}  // namespace agentgen
