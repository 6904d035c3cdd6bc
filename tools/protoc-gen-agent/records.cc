// The record classes: members as the rules hold them, the operations every record offers, getters
// where the rules ask for them; and the definitions of reset and of the bridges to the runtime's
// generic operations.
#include <map>
#include <string>

#include "tools/protoc-gen-agent/emitters.h"

namespace agentgen {
namespace {

using Vars = std::map<std::string, std::string>;

const char* Getter(const Field& f) {
  if (f.repeated || f.kind == Kind::kMap) return "  const $type$& Get$member$() const { return $member$; }\n";
  if (f.kind == Kind::kMessage) return "  const $elem$* Get$member$() const { return $member$.get(); }\n";
  if (f.optional && f.kind == Kind::kString) {
    return "  const std::string& Get$member$() const {\n"
           "    static const std::string empty;\n"
           "    return $member$ ? *$member$ : empty;\n"
           "  }\n";
  }
  if (f.optional && f.kind == Kind::kBytes) return "  const $type$& Get$member$() const { return $member$; }\n";
  if (f.optional) return "  $elem$ Get$member$() const { return $member$.value_or($elem${}); }\n";
  if (f.kind == Kind::kString || f.kind == Kind::kBytes) {
    return "  const $elem$& Get$member$() const { return $member$; }\n";
  }
  return "  $elem$ Get$member$() const { return $member$; }\n";
}

void EmitRecord(Printer& p, const Schema& s, const Record& r) {
  const Vars vars = {{"name", r.name}, {"full", r.fullName}};
  p.Print(vars,
          "class $name$ final : public ::protoruntime::Message {\n"
          " public:\n");
  for (const Field& f : r.fields) p.Print("  $type$ $member${};\n", "type", MemberType(s, f), "member", f.member);
  if (s.rules.retainUnknown) {
    p.Print(
        "  ::protoruntime::Bytes XXX_unrecognized;  // fields the schema does not name, as they arrived\n"
        "  std::int32_t XXX_sizecache = 0;\n");
  }
  p.Print(vars,
          "\n"
          "  std::string_view TypeName() const override { return \"$full$\"; }\n"
          "  std::size_t Size() const override;\n"
          "  errors::Result<::protoruntime::Bytes> Marshal() const;\n"
          "  errors::Result<std::size_t> MarshalTo(std::span<std::uint8_t> dAtA) const;\n"
          "  errors::Result<std::size_t> MarshalToSizedBuffer(std::span<std::uint8_t> dAtA) const override;\n"
          "  errors::Error Unmarshal(std::span<const std::uint8_t> dAtA) override;\n"
          "  void Reset() override;\n"
          "  std::string String() const override;\n"
          "  void ProtoMessage() const {}\n"
          "  std::pair<std::span<const std::uint8_t>, std::vector<int>> Descriptor() const;\n"
          "  errors::Error XXX_Unmarshal(std::span<const std::uint8_t> b) { return Unmarshal(b); }\n"
          "  errors::Result<::protoruntime::Bytes> XXX_Marshal(::protoruntime::Bytes b, bool deterministic) "
          "const;\n"
          "  errors::Error XXX_Merge(const $name$& src);\n"
          "  std::size_t XXX_Size() const { return Size(); }\n"
          "  void XXX_DiscardUnknown();\n");
  if (s.rules.retainUnknown)
    p.Print("  ::protoruntime::Bytes* RetainedFields() override { return &XXX_unrecognized; }\n");
  p.Print("  void ForEachNested(const std::function<void(::protoruntime::Message&)>& fn) override;\n");
  if (s.rules.getters && !r.fields.empty()) {
    p.Print("\n");
    for (const Field& f : r.fields) {
      p.Print(Vars{{"type", MemberType(s, f)}, {"member", f.member}, {"elem", f.elem}}, Getter(f));
    }
  }
  p.Print("};\n\n");
}

// The records a record holds, handed to fn one by one (time stamps are values, not records).
void EmitForEachNested(Printer& p, const Record& r) {
  p.Print("void $name$::ForEachNested(const std::function<void(::protoruntime::Message&)>& fn) {\n", "name", r.name);
  bool any = false;
  for (const Field& f : r.fields) {
    const char* visit = nullptr;
    if (f.kind == Kind::kMap && f.valueKind == Kind::kMessage) {
      visit =
          "  for (auto& entry : $member$) {\n"
          "    if (entry.second) fn(*entry.second);\n"
          "  }\n";
    } else if (f.kind != Kind::kMessage || f.isTime) {
      continue;
    } else if (f.repeated) {
      visit = "  for (auto& e : $member$) fn(e);\n";
    } else if (f.byValue) {
      visit = "  fn($member$);\n";
    } else {
      visit = "  if ($member$) fn(*$member$);\n";
    }
    any = true;
    p.Print(visit, "member", f.member);
  }
  if (!any) p.Print("  (void)fn;\n");
  p.Print("}\n\n");
}

}  // namespace

void EmitRecords(Printer& p, const Schema& s) {
  for (const Record& r : s.records) p.Print("class $name$;\n", "name", r.name);
  p.Print("\n");
  for (const Record& r : s.records) EmitRecord(p, s, r);
}

void EmitReset(Printer& p, const Record& r) {
  p.Print("void $name$::Reset() { *this = $name$(); }\n\n", "name", r.name);
}

void EmitBridges(Printer& p, const Schema& s, const Record& r) {
  const Vars vars = {{"name", r.name}};
  p.Print(vars,
          "errors::Result<::protoruntime::Bytes> $name$::XXX_Marshal(::protoruntime::Bytes b, bool "
          "deterministic) const {\n");
  if (s.rules.genericDeterministic) {
    p.Print(
        "  if (deterministic) {\n"
        "    if (auto err = ::protoruntime::Marshal(*this, b)) return {{}, err};\n"
        "    return {std::move(b), {}};\n"
        "  }\n");
  } else {
    p.Print("  (void)deterministic;\n");
  }
  p.Print(vars,
          "  return ::protoruntime::MarshalIntoCapacity(*this, std::move(b));\n"
          "}\n\n"
          "errors::Error $name$::XXX_Merge(const $name$& src) { return ::protoruntime::Merge(*this, src); }\n\n"
          "void $name$::XXX_DiscardUnknown() { ::protoruntime::DiscardUnknown(*this); }\n\n");
  EmitForEachNested(p, r);
}

}  // namespace agentgen
