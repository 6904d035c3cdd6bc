/*
 * Turns a protobuf file descriptor into the Schema from which C++ text can be built. BuildSchema
 * sets the file-wide names and rules, refuses unsupported shapes, resolves each field through
 * BuildField and then orders the records so that held ones come first. The helpers share the
 * Schema they are given: CppType adds includes to it and CheckMarked adds cast types, while
 * failures come back as false with a text in error. MemberType, PresentExpr and ValueExpr return
 * C++ source text and read finished Fields, so they need kind, optional and byValue settled first.
 */
#include "tools/protoc-gen-agent/model.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>

namespace agentgen {
namespace {

namespace pb = google::protobuf;

// The generator's field options (see options.proto), read from the options as the plugin gets
// them: fields of an extension it does not link.
constexpr int kByReference = 65001;
constexpr int kMemberName = 65004;
constexpr int kMemberType = 65007;

// Null when the option is not set. The result points into the descriptor's own options, so it
// lives no longer than they do.
const pb::UnknownField* FieldOption(const pb::FieldDescriptor* fd, int number) {
  const pb::UnknownFieldSet& set = fd->options().unknown_fields();
  const pb::UnknownField* found = nullptr;
  for (int i = 0; i < set.field_count(); ++i) {
    if (set.field(i).number() == number) found = &set.field(i);  // the last one counts
  }
  return found;
}

// Matched exactly against the camel-case name, so a field named size becomes Size and then, in
// MemberName, Size_.
const std::set<std::string>& Reserved() {
  static const std::set<std::string> names = {"Size",       "Marshal",  "MarshalTo",      "MarshalToSizedBuffer",
                                              "Unmarshal",  "Reset",    "String",         "ProtoMessage",
                                              "Descriptor", "TypeName", "RetainedFields", "ForEachNested"};
  return names;
}

bool IsKubernetes(const pb::FileDescriptor* f) { return f->package().rfind("k8s.io.", 0) == 0; }

// The meta v1 time stamp: a value type of the object layer, not a runtime message.
bool IsTime(const pb::Descriptor* d) { return d->full_name() == "k8s.io.apimachinery.pkg.apis.meta.v1.Time"; }

// Cuts the six characters of .proto, so the name must end that way: a/b.proto gives a/b.
std::string Stem(const std::string& protoName) { return protoName.substr(0, protoName.size() - 6); }

std::string BaseName(const std::string& protoName) {
  std::string stem = Stem(protoName);
  auto slash = stem.rfind('/');
  return slash == std::string::npos ? stem : stem.substr(slash + 1);
}

std::string Namespace(const std::string& package) {
  std::string ns = package;
  for (std::size_t p; (p = ns.find('.')) != std::string::npos;) ns.replace(p, 1, "::");
  return ns;
}

// Besides naming the type, this records the header that declares it, so a type from another file
// must be named through here. Kubernetes types drop their package and share one header.
std::string CppType(Schema* schema, const pb::Descriptor* d) {
  if (IsKubernetes(d->file())) {
    schema->includes.insert("protocols/k8s/objects.h");
    return "::k8s::" + d->name();
  }
  // Always qualified: a member may bear its type's name (member Inner of type Inner).
  if (d->file()->name() != schema->fileName) schema->includes.insert(Stem(d->file()->name()) + ".pb.h");
  return "::" + Namespace(d->file()->package()) + "::" + d->name();
}

// Runs before any field is resolved. protoc turns a map field into a nested entry message, which
// is why those pass. A proto3 optional field is refused too, since protoc wraps it in a synthetic
// one-of.
bool CheckSupported(const pb::FileDescriptor* file, std::string* error) {
  if (file->enum_type_count() > 0 || file->extension_count() > 0) {
    *error = file->name() + ": enumerations and extensions are not supported";
    return false;
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* m = file->message_type(i);
    for (int k = 0; k < m->nested_type_count(); ++k) {
      if (!m->nested_type(k)->options().map_entry()) {
        *error = m->full_name() + ": nested messages are not supported (map entries only)";
        return false;
      }
    }
    if (m->enum_type_count() > 0 || m->oneof_decl_count() > 0) {
      *error = m->full_name() + ": enumerations and one-of groups are not supported";
      return false;
    }
  }
  return true;
}

bool MapKind(Schema* schema, const pb::FieldDescriptor* fd, Field* f, std::string* error) {
  const pb::FieldDescriptor* key = fd->message_type()->map_key();
  const pb::FieldDescriptor* value = fd->message_type()->map_value();
  if (key->type() != pb::FieldDescriptor::TYPE_STRING) {
    *error = fd->full_name() + ": only text map keys are supported";
    return false;
  }
  f->kind = Kind::kMap;
  // The descriptor reports a map as repeated; this is cleared so that later code treats the field
  // by its kind alone.
  f->repeated = false;
  f->wireType = 2;
  switch (value->type()) {
    case pb::FieldDescriptor::TYPE_STRING:
      f->valueKind = Kind::kString;
      f->elem = "std::string";
      return true;
    case pb::FieldDescriptor::TYPE_BOOL:
      f->valueKind = Kind::kBool;
      f->elem = "bool";
      return true;
    case pb::FieldDescriptor::TYPE_MESSAGE:
      f->valueKind = Kind::kMessage;
      f->elem = CppType(schema, value->message_type());
      return true;
    default:
      *error = fd->full_name() + ": map values of type " + value->type_name() + " are not supported";
      return false;
  }
}

bool ScalarKind(Schema* schema, const pb::FieldDescriptor* fd, Field* f, std::string* error) {
  struct Form {
    Kind kind;
    const char* elem;
    int wireType;
  };
  // The third value is the wire type: 0 varint, 1 eight fixed bytes, 2 length-delimited. Types not
  // in the table, such as sint32, are refused below; a message's type name is filled in
  // afterwards.
  static const std::map<pb::FieldDescriptor::Type, Form> forms = {
      {pb::FieldDescriptor::TYPE_STRING, {Kind::kString, "std::string", 2}},
      {pb::FieldDescriptor::TYPE_BYTES, {Kind::kBytes, "::protoruntime::Bytes", 2}},
      {pb::FieldDescriptor::TYPE_MESSAGE, {Kind::kMessage, "", 2}},
      {pb::FieldDescriptor::TYPE_BOOL, {Kind::kBool, "bool", 0}},
      {pb::FieldDescriptor::TYPE_INT32, {Kind::kInt32, "std::int32_t", 0}},
      {pb::FieldDescriptor::TYPE_INT64, {Kind::kInt64, "std::int64_t", 0}},
      {pb::FieldDescriptor::TYPE_UINT32, {Kind::kUint32, "std::uint32_t", 0}},
      {pb::FieldDescriptor::TYPE_UINT64, {Kind::kUint64, "std::uint64_t", 0}},
      {pb::FieldDescriptor::TYPE_DOUBLE, {Kind::kDouble, "double", 1}},
  };
  auto form = forms.find(fd->type());
  if (form == forms.end()) {
    *error = fd->full_name() + ": field type " + fd->type_name() + " is not supported";
    return false;
  }
  f->kind = form->second.kind;
  f->elem = form->second.elem;
  f->wireType = form->second.wireType;
  if (f->kind == Kind::kMessage) {
    const pb::Descriptor* d = fd->message_type();
    f->elem = CppType(schema, d);
    f->isTime = IsTime(d);
    f->recordName = d->name();
    f->foreign = d->file()->name() != schema->fileName && !IsKubernetes(d->file());
  }
  return true;
}

// The marked rules' own limits, and the named text type a member may be cast to.
bool CheckMarked(Schema* schema, const pb::FieldDescriptor* fd, Field* f, std::string* error) {
  // A map has kind kMap here, so a cast on one is refused even when its values are texts. The cast
  // name replaces std::string as the element type.
  if (const pb::UnknownField* cast = FieldOption(fd, kMemberType)) {
    if (f->kind != Kind::kString || cast->type() != pb::UnknownField::TYPE_LENGTH_DELIMITED) {
      *error = fd->full_name() + ": only text members can be cast to a named type";
      return false;
    }
    f->elem = cast->length_delimited();
    schema->memberTypes.insert(f->elem);
  }
  if ((f->repeated && f->kind == Kind::kString) || f->kind == Kind::kBytes) {
    *error = fd->full_name() + ": byte strings and repeated texts are not supported under these rules";
    return false;
  }
  if (f->kind == Kind::kMap && f->valueKind != Kind::kString) {
    *error = fd->full_name() + ": only maps of texts to texts are supported under these rules";
    return false;
  }
  if (f->isTime && !f->byValue) {
    *error = fd->full_name() + ": a time stamp is held by value only under these rules";
    return false;
  }
  return true;
}

// The member's name: the field's, or under the marked rules the one its option gives.
bool MemberName(const Schema& schema, const pb::FieldDescriptor* fd, Field* f, std::string* error) {
  f->member = CamelCase(fd->name());
  if (schema.rules.presence == Presence::kMarked) {
    if (const pb::UnknownField* name = FieldOption(fd, kMemberName)) {
      if (name->type() != pb::UnknownField::TYPE_LENGTH_DELIMITED || name->length_delimited().empty()) {
        *error = fd->full_name() + ": the member name option must be a text";
        return false;
      }
      f->member = name->length_delimited();
    }
    const pb::UnknownField* byRef = FieldOption(fd, kByReference);
    // By value only when the option is present, a varint and zero. A missing option means by
    // reference, which BuildField turns into optional for single fields.
    f->byValue = byRef && byRef->type() == pb::UnknownField::TYPE_VARINT && byRef->varint() == 0;
  }
  if (Reserved().count(f->member) || f->member.rfind("XXX_", 0) == 0) f->member += "_";
  return true;
}

// The order matters: MemberName sets byValue, and repeated is read from the descriptor before
// MapKind may clear it. CheckMarked and the optional rule use both.
bool BuildField(Schema* schema, const pb::FieldDescriptor* fd, Field* f, std::string* error) {
  f->name = fd->name();
  f->number = fd->number();
  if (!MemberName(*schema, fd, f, error)) return false;
  f->repeated = fd->is_repeated();
  if (!(fd->is_map() ? MapKind(schema, fd, f, error) : ScalarKind(schema, fd, f, error))) return false;
  if (f->repeated && f->wireType != 2) {
    *error = fd->full_name() + ": repeated numbers are not supported";
    return false;
  }
  const bool single = !f->repeated && f->kind != Kind::kMap;
  if (schema->rules.presence == Presence::kMarked) {
    if (!CheckMarked(schema, fd, f, error)) return false;
    f->optional = single && !f->byValue;
  } else {
    // A single message can be absent under these rules too; a scalar only under kOptional,
    // otherwise its zero or empty value stands for absence.
    f->optional = single && (f->kind == Kind::kMessage || schema->rules.presence == Presence::kOptional);
  }
  // The key is the field number times eight plus the wire type, stored as varint bytes, low seven
  // bits first. Field 1 with type 2 gives 10, the single byte 0x0a; field 16 gives 130, so 0x82
  // then 0x01.
  std::uint64_t tag = static_cast<std::uint64_t>(fd->number()) << 3 | static_cast<unsigned>(f->wireType);
  do {
    f->tag.push_back(static_cast<unsigned>(tag & 0x7f) | (tag >= 0x80 ? 0x80 : 0));
    tag >>= 7;
  } while (tag);
  return true;
}

// The records of this file that m's fields hold, by field number.
std::vector<const pb::Descriptor*> Held(const pb::Descriptor* m) {
  std::vector<const pb::FieldDescriptor*> fields;
  for (int j = 0; j < m->field_count(); ++j) fields.push_back(m->field(j));
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
  std::vector<const pb::Descriptor*> held;
  for (const pb::FieldDescriptor* fd : fields) {
    const pb::Descriptor* d = fd->message_type();
    // A map field's message type is its entry, so the value's type is taken instead; for scalar
    // values that is null and nothing is held.
    if (d && fd->is_map()) d = d->map_value()->message_type();
    if (d && d->file() == m->file()) held.push_back(d);
  }
  return held;
}

// Records of this file that a record holds are declared before it (the schemas are not recursive).
bool OrderRecords(const pb::FileDescriptor* file, Schema* schema, std::map<const pb::Descriptor*, Record>& records,
                  std::string* error) {
  std::set<const pb::Descriptor*> done;
  std::set<const pb::Descriptor*> visiting;
  // Depth-first: m is appended only after the records it holds. A message in visiting but not in
  // done is still being walked, so meeting it again means a cycle. If A holds B, records becomes
  // B, A.
  std::function<bool(const pb::Descriptor*)> visit = [&](const pb::Descriptor* m) {
    if (done.count(m)) return true;
    if (!visiting.insert(m).second) return false;
    for (const pb::Descriptor* held : Held(m)) {
      if (!visit(held)) return false;
    }
    done.insert(m);
    schema->records.push_back(records[m]);
    return true;
  };
  for (int i = 0; i < file->message_type_count(); ++i) {
    // The error names the message the walk began at, which may merely lead to the cycle.
    if (!visit(file->message_type(i))) {
      *error = file->message_type(i)->full_name() + ": recursive messages are not supported";
      return false;
    }
  }
  // Maps schema-file order to positions in records: with A, B in the file and B, A in records,
  // fileOrder holds 1, 0.
  for (int i = 0; i < file->message_type_count(); ++i) {
    for (std::size_t k = 0; k < schema->records.size(); ++k) {
      if (schema->records[k].index == i) schema->fileOrder.push_back(k);
    }
  }
  return true;
}

// A record's map-entry types, by entry name.
std::vector<MapEntry> MapEntries(const pb::Descriptor* m) {
  std::vector<const pb::Descriptor*> entries;
  for (int k = 0; k < m->nested_type_count(); ++k) entries.push_back(m->nested_type(k));
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
  std::vector<MapEntry> out;
  for (const pb::Descriptor* e : entries) {
    const pb::FieldDescriptor* v = e->map_value();
    out.push_back({e->full_name(), v->type() == pb::FieldDescriptor::TYPE_MESSAGE ? v->message_type()->full_name()
                                                                                  : std::string(v->type_name())});
  }
  return out;
}

}  // namespace

// The schema should come in empty, since records and fileOrder are appended to; after a false
// result it may be partly filled. Rules and file name are set first because MemberName, BuildField
// and CppType read them.
bool BuildSchema(const pb::FileDescriptor* file, const Rules& rules, Schema* schema, std::string* error) {
  schema->rules = rules;
  schema->fileName = file->name();
  schema->stem = Stem(file->name());
  schema->ns = Namespace(file->package());
  schema->suffix = CamelCase(BaseName(file->name()));
  if (!CheckSupported(file, error)) return false;
  std::map<const pb::Descriptor*, Record> records;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* m = file->message_type(i);
    Record& record = records[m];
    record.name = m->name();
    record.fullName = m->full_name();
    record.index = m->index();
    for (int j = 0; j < m->field_count(); ++j) {
      Field f;
      if (!BuildField(schema, m->field(j), &f, error)) return false;
      record.fields.push_back(f);
    }
    std::sort(record.fields.begin(), record.fields.end(),
              [](const Field& a, const Field& b) { return a.number < b.number; });
    record.mapEntries = MapEntries(m);
  }
  return OrderRecords(file, schema, records, error);
}

// An underscore before a lower-case letter is dropped and the letter raised: foo_bar gives FooBar.
// Other underscores stay, so foo_1 gives Foo_1. A letter after a digit starts a new word: ab1cd
// gives Ab1Cd. A leading underscore becomes X, so _foo gives XFoo.
std::string CamelCase(const std::string& s) {
  std::string t;
  std::size_t i = 0;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!s.empty() && s[0] == '_') {
    t.push_back('X');
    i = 1;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_' && i + 1 < s.size() && lower(s[i + 1])) continue;
    if (digit(c)) {
      t.push_back(c);
      continue;
    }
    if (lower(c)) c = static_cast<char>(c - 'a' + 'A');
    t.push_back(c);
    while (i + 1 < s.size() && lower(s[i + 1])) t.push_back(s[++i]);
  }
  return t;
}

// Writes at least two digits, so 10 gives 0x0a. The buffer has room for five digits; byte values
// need two.
std::string Hex(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v);
  return buf;
}

std::string MapValueType(const Field& f) {
  return f.valueKind == Kind::kMessage ? "std::unique_ptr<" + f.elem + ">" : f.elem;
}

// The order of the tests decides: repeated messages sit in the vector directly, byValue wins over
// the pointer, and a single message becomes a unique_ptr although its optional flag may be set
// too.
std::string MemberType(const Schema& schema, const Field& f) {
  if (f.kind == Kind::kMap) {
    return std::string(schema.rules.sortedMaps ? "std::map" : "std::unordered_map") + "<std::string, " +
           MapValueType(f) + ">";
  }
  if (f.repeated) return "std::vector<" + f.elem + ">";
  if (f.byValue) return f.elem;
  if (f.kind == Kind::kMessage) return "std::unique_ptr<" + f.elem + ">";
  if (f.optional) return "std::optional<" + f.elem + ">";
  return f.elem;
}

// Builds the C++ condition under which a single field counts as set; maps have no case of their
// own. Members held by value count as set even when empty.
std::string PresentExpr(const Field& f) {
  const std::string& m = f.member;
  if (f.byValue) return "true";
  if (f.kind == Kind::kMessage) return m + " != nullptr";
  if (f.optional) return m + ".has_value()";
  switch (f.kind) {
    case Kind::kString:
    case Kind::kBytes:
      return "!" + m + ".empty()";
    case Kind::kBool:
      return m;
    case Kind::kDouble:
      // Compared by bits, so negative zero (0x8000000000000000) counts as set, where a plain
      // comparison with 0 would drop it.
      return "std::bit_cast<std::uint64_t>(" + m + ") != 0";
    default:
      return m + " != 0";
  }
}

// The parentheses let a member access follow, as in (*Name).size(), since a dot binds tighter than
// the star.
std::string ValueExpr(const Field& f) {
  if (f.byValue) return f.member;
  if (f.kind == Kind::kMessage || f.optional) return "(*" + f.member + ")";
  return f.member;
}

std::string VarintOf(Kind k, const std::string& v) {
  switch (k) {
    case Kind::kInt32:
    case Kind::kInt64:
      // Signed values widen with their sign: an int32 of -1 becomes 0xffffffffffffffff, a ten-byte
      // varint, as the wire format requires for negative numbers.
      return "static_cast<std::uint64_t>(static_cast<std::int64_t>(" + v + "))";
    default:
      return "static_cast<std::uint64_t>(" + v + ")";
  }
}

}  // namespace agentgen
