#include "tools/protoc-gen-agent/generator.h"

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/ascii/ascii.h"
#include "tools/protoc-gen-agent/descriptor.h"
#include "tools/protoc-gen-agent/rules.h"

namespace agentgen {
namespace {

namespace pb = google::protobuf;

// The generator's own member-name rule: underscores before a lower-case letter are dropped and
// that letter, like the first, is raised ("pod_uid" gives PodUid, "p_vs" gives PVs).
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

bool IsKubernetes(const pb::FileDescriptor* f) { return f->package().rfind("k8s.io.", 0) == 0; }

// The meta v1 time stamp: a value type of the object layer, not a runtime message.
bool IsTime(const pb::Descriptor* d) { return d->full_name() == "k8s.io.apimachinery.pkg.apis.meta.v1.Time"; }

// The generator's field options (see options.proto), read from the options as the plugin gets
// them: fields of an extension it does not link.
constexpr int kByReference = 65001;
constexpr int kMemberName = 65004;
constexpr int kMemberType = 65007;

const pb::UnknownField* FieldOption(const pb::FieldDescriptor* fd, int number) {
  const pb::UnknownFieldSet& set = fd->options().unknown_fields();
  const pb::UnknownField* found = nullptr;
  for (int i = 0; i < set.field_count(); ++i) {
    if (set.field(i).number() == number) found = &set.field(i);  // the last one counts
  }
  return found;
}

std::string Hex(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v);
  return buf;
}

enum class Kind { kString, kBytes, kMessage, kBool, kInt32, kInt64, kUint32, kUint64, kDouble, kMap };

struct Field {
  const pb::FieldDescriptor* fd = nullptr;
  std::string member;  // record member name
  Kind kind = Kind::kString;
  bool repeated = false;
  bool optional = false;       // held with presence (std::optional, or a null record)
  bool byValue = false;        // marked rules: held by value and always written
  bool isTime = false;         // a meta v1 time stamp
  std::string elem;            // C++ type of one value (of a map: of its values)
  Kind valueKind = Kind::kString;  // of a map's values: kString, kBool or kMessage
  std::vector<unsigned> tag;   // tag bytes in wire order
};

const std::set<std::string>& Reserved() {
  static const std::set<std::string> names = {
      "Size",           "Marshal",    "MarshalTo",     "MarshalToSizedBuffer", "Unmarshal",     "Reset",
      "String",         "ProtoMessage", "Descriptor", "TypeName",             "RetainedFields", "ForEachNested"};
  return names;
}

class FileGen {
 public:
  FileGen(const pb::FileDescriptor* file, Rules rules) : file_(file), rules_(std::move(rules)) {}

  bool Run(pb::compiler::GeneratorContext* context, std::string* error);

 private:
  bool collect(std::string* error);
  std::string cppType(const pb::Descriptor* d);
  std::string memberType(const Field& f) const;
  std::string presentExpr(const Field& f) const;
  std::string valueExpr(const Field& f) const;
  void emitHeader(std::ostringstream& o);
  void emitSource(std::ostringstream& o);
  void emitMessage(std::ostringstream& o, const pb::Descriptor* m);
  using ValueEmitter = void (FileGen::*)(std::ostringstream&, const Field&, const std::string&);
  void emitEach(std::ostringstream& o, const Field& f, bool backwards, ValueEmitter emit);
  void emitSize(std::ostringstream& o, const Field& f, const std::string& v);
  void emitWrite(std::ostringstream& o, const Field& f, const std::string& v);
  void emitRead(std::ostringstream& o, const pb::Descriptor* m, const Field& f);
  void emitText(std::ostringstream& o, const Field& f, const std::string& v);
  void emitOwnText(std::ostringstream& o, const pb::Descriptor* m);
  void emitMapSize(std::ostringstream& o, const Field& f);
  void emitMapWrite(std::ostringstream& o, const Field& f);
  void emitMapRead(std::ostringstream& o, const Field& f);
  void emitMapText(std::ostringstream& o, const Field& f);
  std::string mapValueType(const Field& f) const;
  bool foreignSchema(const Field& f) const;

  const pb::FileDescriptor* file_;
  Rules rules_;
  std::string suffix_;  // of the module-level routines: sovWendle, skipWendle
  std::set<std::string> includes_;
  std::vector<const pb::Descriptor*> order_;  // declaration order: what a record holds comes first
  std::map<const pb::Descriptor*, std::vector<Field>> fields_;
  std::set<std::string> memberTypes_;  // named text types that members are cast to
};

std::string FileGen::cppType(const pb::Descriptor* d) {
  if (IsKubernetes(d->file())) {
    includes_.insert("protocols/k8s/objects.h");
    return "::k8s::" + d->name();
  }
  // Always qualified: a member may bear its type's name (member Inner of type Inner).
  if (d->file() != file_) includes_.insert(Stem(d->file()->name()) + ".pb.h");
  return "::" + Namespace(d->file()->package()) + "::" + d->name();
}

bool FileGen::collect(std::string* error) {
  if (file_->enum_type_count() > 0 || file_->extension_count() > 0) {
    *error = file_->name() + ": enumerations and extensions are not supported";
    return false;
  }
  for (int i = 0; i < file_->message_type_count(); ++i) {
    const pb::Descriptor* m = file_->message_type(i);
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
    auto& fields = fields_[m];
    for (int j = 0; j < m->field_count(); ++j) {
      const pb::FieldDescriptor* fd = m->field(j);
      Field f;
      f.fd = fd;
      f.member = CamelCase(fd->name());
      if (rules_.presence == Presence::kMarked) {
        if (const pb::UnknownField* name = FieldOption(fd, kMemberName)) {
          if (name->type() != pb::UnknownField::TYPE_LENGTH_DELIMITED || name->length_delimited().empty()) {
            *error = fd->full_name() + ": the member name option must be a text";
            return false;
          }
          f.member = name->length_delimited();
        }
        const pb::UnknownField* byRef = FieldOption(fd, kByReference);
        f.byValue = byRef && byRef->type() == pb::UnknownField::TYPE_VARINT && byRef->varint() == 0;
      }
      if (Reserved().count(f.member) || f.member.rfind("XXX_", 0) == 0) f.member += "_";
      f.repeated = fd->is_repeated();
      int wireType = 0;
      if (fd->is_map()) {
        const pb::FieldDescriptor* key = fd->message_type()->map_key();
        const pb::FieldDescriptor* value = fd->message_type()->map_value();
        if (key->type() != pb::FieldDescriptor::TYPE_STRING) {
          *error = fd->full_name() + ": only text map keys are supported";
          return false;
        }
        f.kind = Kind::kMap;
        f.repeated = false;
        switch (value->type()) {
          case pb::FieldDescriptor::TYPE_STRING: f.valueKind = Kind::kString; f.elem = "std::string"; break;
          case pb::FieldDescriptor::TYPE_BOOL: f.valueKind = Kind::kBool; f.elem = "bool"; break;
          case pb::FieldDescriptor::TYPE_MESSAGE:
            f.valueKind = Kind::kMessage;
            f.elem = cppType(value->message_type());
            break;
          default:
            *error = fd->full_name() + ": map values of type " + value->type_name() + " are not supported";
            return false;
        }
        wireType = 2;
      } else switch (fd->type()) {
        case pb::FieldDescriptor::TYPE_STRING: f.kind = Kind::kString; f.elem = "std::string"; wireType = 2; break;
        case pb::FieldDescriptor::TYPE_BYTES: f.kind = Kind::kBytes; f.elem = "::protoruntime::Bytes"; wireType = 2; break;
        case pb::FieldDescriptor::TYPE_MESSAGE:
          f.kind = Kind::kMessage;
          f.elem = cppType(fd->message_type());
          f.isTime = IsTime(fd->message_type());
          wireType = 2;
          break;
        case pb::FieldDescriptor::TYPE_BOOL: f.kind = Kind::kBool; f.elem = "bool"; break;
        case pb::FieldDescriptor::TYPE_INT32: f.kind = Kind::kInt32; f.elem = "std::int32_t"; break;
        case pb::FieldDescriptor::TYPE_INT64: f.kind = Kind::kInt64; f.elem = "std::int64_t"; break;
        case pb::FieldDescriptor::TYPE_UINT32: f.kind = Kind::kUint32; f.elem = "std::uint32_t"; break;
        case pb::FieldDescriptor::TYPE_UINT64: f.kind = Kind::kUint64; f.elem = "std::uint64_t"; break;
        case pb::FieldDescriptor::TYPE_DOUBLE: f.kind = Kind::kDouble; f.elem = "double"; wireType = 1; break;
        default:
          *error = fd->full_name() + ": field type " + fd->type_name() + " is not supported";
          return false;
      }
      if (f.repeated && wireType != 2) {
        *error = fd->full_name() + ": repeated numbers are not supported";
        return false;
      }
      if (rules_.presence == Presence::kMarked) {
        if (const pb::UnknownField* cast = FieldOption(fd, kMemberType)) {
          if (f.kind != Kind::kString || cast->type() != pb::UnknownField::TYPE_LENGTH_DELIMITED) {
            *error = fd->full_name() + ": only text members can be cast to a named type";
            return false;
          }
          f.elem = cast->length_delimited();
          memberTypes_.insert(f.elem);
        }
        if ((f.repeated && f.kind == Kind::kString) || f.kind == Kind::kBytes) {
          *error = fd->full_name() + ": byte strings and repeated texts are not supported under these rules";
          return false;
        }
        if (f.kind == Kind::kMap && f.valueKind != Kind::kString) {
          *error = fd->full_name() + ": only maps of texts to texts are supported under these rules";
          return false;
        }
        if (f.isTime && !f.byValue) {
          *error = fd->full_name() + ": a time stamp is held by value only under these rules";
          return false;
        }
        f.optional = !f.repeated && f.kind != Kind::kMap && !f.byValue;
      } else {
        f.optional = !f.repeated && f.kind != Kind::kMap &&
                     (f.kind == Kind::kMessage || rules_.presence == Presence::kOptional);
      }
      std::uint64_t tag = static_cast<std::uint64_t>(fd->number()) << 3 | static_cast<unsigned>(wireType);
      do {
        f.tag.push_back(static_cast<unsigned>(tag & 0x7f) | (tag >= 0x80 ? 0x80 : 0));
        tag >>= 7;
      } while (tag);
      fields.push_back(f);
    }
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.fd->number() < b.fd->number(); });
  }
  // Records of this file that a record holds are declared before it (the schemas are not recursive).
  std::set<const pb::Descriptor*> done;
  std::set<const pb::Descriptor*> visiting;
  std::function<bool(const pb::Descriptor*)> visit = [&](const pb::Descriptor* m) {
    if (done.count(m)) return true;
    if (!visiting.insert(m).second) return false;
    for (const Field& f : fields_[m]) {
      const pb::Descriptor* held = f.kind == Kind::kMessage ? f.fd->message_type()
                                   : f.kind == Kind::kMap && f.valueKind == Kind::kMessage
                                       ? f.fd->message_type()->map_value()->message_type()
                                       : nullptr;
      if (held && held->file() == file_ && !visit(held)) return false;
    }
    done.insert(m);
    order_.push_back(m);
    return true;
  };
  for (int i = 0; i < file_->message_type_count(); ++i) {
    if (!visit(file_->message_type(i))) {
      *error = file_->message_type(i)->full_name() + ": recursive messages are not supported";
      return false;
    }
  }
  return true;
}

// A record of another of our schema files (not a Kubernetes object).
bool FileGen::foreignSchema(const Field& f) const {
  const pb::Descriptor* d = f.fd->message_type();
  return d && d->file() != file_ && !IsKubernetes(d->file());
}

std::string FileGen::mapValueType(const Field& f) const {
  return f.valueKind == Kind::kMessage ? "std::unique_ptr<" + f.elem + ">" : f.elem;
}

std::string FileGen::memberType(const Field& f) const {
  if (f.kind == Kind::kMap) {
    return std::string(rules_.sortedMaps ? "std::map" : "std::unordered_map") + "<std::string, " + mapValueType(f) + ">";
  }
  if (f.repeated) return "std::vector<" + f.elem + ">";
  if (f.byValue) return f.elem;
  if (f.kind == Kind::kMessage) return "std::unique_ptr<" + f.elem + ">";
  if (f.optional) return "std::optional<" + f.elem + ">";
  return f.elem;
}

// Whether the writer writes a singular member.
std::string FileGen::presentExpr(const Field& f) const {
  const std::string& m = f.member;
  if (f.byValue) return "true";
  if (f.kind == Kind::kMessage) return m + " != nullptr";
  if (f.optional) return m + ".has_value()";
  switch (f.kind) {
    case Kind::kString:
    case Kind::kBytes: return "!" + m + ".empty()";
    case Kind::kBool: return m;
    case Kind::kDouble: return "std::bit_cast<std::uint64_t>(" + m + ") != 0";
    default: return m + " != 0";
  }
}

std::string FileGen::valueExpr(const Field& f) const {
  if (f.byValue) return f.member;
  if (f.kind == Kind::kMessage || f.optional) return "(*" + f.member + ")";
  return f.member;
}

std::string VarintOf(Kind k, const std::string& v) {
  switch (k) {
    case Kind::kInt32:
    case Kind::kInt64: return "static_cast<std::uint64_t>(static_cast<std::int64_t>(" + v + "))";
    default: return "static_cast<std::uint64_t>(" + v + ")";
  }
}

// Emits `emit` for each value that the writer writes of f: a present singular member, or every
// element of a list (from the last to the first for the backward writer).
void FileGen::emitEach(std::ostringstream& o, const Field& f, bool backwards, ValueEmitter emit) {
  if (f.repeated && backwards) {
    o << "  for (auto it = " << f.member << ".rbegin(); it != " << f.member << ".rend(); ++it) {\n";
    (this->*emit)(o, f, "(*it)");
  } else if (f.repeated) {
    o << "  for (const auto& e : " << f.member << ") {\n";
    (this->*emit)(o, f, "e");
  } else if (f.byValue) {
    o << "  {\n";
    (this->*emit)(o, f, valueExpr(f));
  } else {
    o << "  if (" << presentExpr(f) << ") {\n";
    (this->*emit)(o, f, valueExpr(f));
  }
  o << "  }\n";
}

void FileGen::emitSize(std::ostringstream& o, const Field& f, const std::string& v) {
  std::string t = std::to_string(f.tag.size());
  switch (f.kind) {
    case Kind::kString:
    case Kind::kBytes:
      o << "    l = " << v << ".size();\n    n += " << t << " + sov" << suffix_ << "(l) + l;\n";
      break;
    case Kind::kMessage:
      o << "    l = " << v << ".Size();\n    n += " << t << " + sov" << suffix_ << "(l) + l;\n";
      break;
    case Kind::kBool: o << "    n += " << t << " + 1;\n"; break;
    case Kind::kDouble: o << "    n += " << t << " + 8;\n"; break;
    default: o << "    n += " << t << " + sov" << suffix_ << "(" << VarintOf(f.kind, v) << ");\n";
  }
}

void FileGen::emitWrite(std::ostringstream& o, const Field& f, const std::string& v) {
  switch (f.kind) {
    case Kind::kString:
    case Kind::kBytes:
      o << "    l = " << v << ".size();\n"
        << "    if (i < l) ::protoruntime::BufferTooSmall();\n"
        << "    i -= l;\n"
        << "    ::protoruntime::CopyBytes(dAtA.data() + i, " << v << ".data(), l);\n"
        << "    i = encodeVarint" << suffix_ << "(dAtA, i, l);\n";
      break;
    case Kind::kMessage:
      o << "    {\n      auto [size, err] = " << v << ".MarshalToSizedBuffer(dAtA.first(i));\n"
        << "      if (err) return {0, err};\n"
        << "      i -= size;\n"
        << "      i = encodeVarint" << suffix_ << "(dAtA, i, size);\n    }\n";
      break;
    case Kind::kBool:
      o << "    if (i < 1) ::protoruntime::BufferTooSmall();\n"
        << "    dAtA[--i] = " << v << " ? 1 : 0;\n";
      break;
    case Kind::kDouble:
      o << "    if (i < 8) ::protoruntime::BufferTooSmall();\n"
        << "    i -= 8;\n"
        << "    ::protoruntime::PutFixed64(dAtA.data(), i, std::bit_cast<std::uint64_t>(" << v << "));\n";
      break;
    default:
      o << "    i = encodeVarint" << suffix_ << "(dAtA, i, " << VarintOf(f.kind, v) << ");\n";
  }
  o << "    if (i < " << f.tag.size() << ") ::protoruntime::BufferTooSmall();\n";
  for (std::size_t k = f.tag.size(); k-- > 0;) o << "    dAtA[--i] = " << Hex(f.tag[k]) << ";\n";
}

void FileGen::emitRead(std::ostringstream& o, const pb::Descriptor* m, const Field& f) {
  (void)m;
  int wireType = f.kind == Kind::kDouble ? 1 : (f.kind == Kind::kString || f.kind == Kind::kBytes || f.kind == Kind::kMessage) ? 2 : 0;
  o << "      case " << f.fd->number() << ": {\n"
    << "        if (wireType != " << wireType << ") {\n"
    << "          return errors::New(\"proto: wrong wireType = \" + std::to_string(wireType) + \" for field " << f.member
    << "\");\n        }\n";
  const std::string& mem = f.member;
  if (wireType == 2) {
    o << "        std::size_t postIndex = 0;\n"
      << "        if (auto err = ::protoruntime::ReadLengthDelimited(dAtA, iNdEx, postIndex, wireErrors)) return err;\n";
    std::string ptr = "reinterpret_cast<const char*>(dAtA.data()) + iNdEx, postIndex - iNdEx";
    std::string range = "dAtA.begin() + iNdEx, dAtA.begin() + postIndex";
    switch (f.kind) {
      case Kind::kString:
        if (f.repeated) o << "        " << mem << ".emplace_back(" << ptr << ");\n";
        else if (f.optional) o << "        " << mem << ".emplace(" << ptr << ");\n";
        else o << "        " << mem << ".assign(" << ptr << ");\n";
        break;
      case Kind::kBytes:
        if (f.repeated) o << "        " << mem << ".emplace_back(" << range << ");\n";
        else if (f.optional) o << "        " << mem << ".emplace(" << range << ");\n";
        else o << "        " << mem << ".assign(" << range << ");\n";
        break;
      default:
        if (f.repeated) {
          o << "        " << mem << ".emplace_back();\n"
            << "        if (auto err = " << mem << ".back().Unmarshal(dAtA.subspan(iNdEx, postIndex - iNdEx))) return err;\n";
        } else if (f.byValue) {
          o << "        if (auto err = " << mem << ".Unmarshal(dAtA.subspan(iNdEx, postIndex - iNdEx))) return err;\n";
        } else {
          o << "        if (!" << mem << ") " << mem << " = std::make_unique<" << f.elem << ">();\n"
            << "        if (auto err = " << mem << "->Unmarshal(dAtA.subspan(iNdEx, postIndex - iNdEx))) return err;\n";
        }
    }
    o << "        iNdEx = postIndex;\n";
  } else if (wireType == 1) {
    o << "        std::uint64_t bits = 0;\n"
      << "        if (auto err = ::protoruntime::ReadFixed64(dAtA, iNdEx, bits)) return err;\n"
      << "        " << mem << " = std::bit_cast<double>(bits);\n";
  } else {
    o << "        std::uint64_t v = 0;\n"
      << "        if (auto err = ::protoruntime::ReadVarint(dAtA, iNdEx, v, errIntegerOverflow)) return err;\n";
    std::string value;
    switch (f.kind) {
      case Kind::kBool: value = "v != 0"; break;
      case Kind::kInt32: value = "static_cast<std::int32_t>(static_cast<std::uint32_t>(v))"; break;
      case Kind::kUint32: value = "static_cast<std::uint32_t>(v)"; break;
      case Kind::kInt64: value = "static_cast<std::int64_t>(v)"; break;
      default: value = "v"; break;
    }
    o << "        " << mem << " = " << value << ";\n";
  }
  o << "        break;\n      }\n";
}

void FileGen::emitText(std::ostringstream& o, const Field& f, const std::string& v) {
  const std::string& name = f.fd->name();
  switch (f.kind) {
    case Kind::kString: o << "    ::protoruntime::AppendTextField(out, \"" << name << "\", " << v << ");\n"; break;
    case Kind::kBytes:
      o << "    ::protoruntime::AppendTextField(out, \"" << name << "\", std::string_view(reinterpret_cast<const char*>("
        << v << ".data()), " << v << ".size()));\n";
      break;
    case Kind::kMessage:
      if (foreignSchema(f)) {
        // Another schema's record may have a text form of its own: shown, like the Kubernetes
        // objects, as its encoded fields by number.
        o << "    {\n      out += \"" << name << ":<\";\n      ::protoruntime::Bytes enc;\n"
          << "      (void)::protoruntime::Marshal(" << v << ", enc);\n"
          << "      ::protoruntime::AppendUnknownFields(out, enc);\n      out += \"> \";\n    }\n";
      } else {
        o << "    out += \"" << name << ":<\";\n    out += " << v << ".String();\n    out += \"> \";\n";
      }
      break;
    case Kind::kBool: o << "    out += " << v << " ? \"" << name << ":true \" : \"" << name << ":false \";\n"; break;
    case Kind::kDouble: o << "    out += \"" << name << ":\" + ::protoruntime::FormatDouble(" << v << ") + \" \";\n"; break;
    default: o << "    out += \"" << name << ":\" + std::to_string(" << v << ") + \" \";\n";
  }
}

// The records' own text form: "&Type{" and "Member:value," for each member in field order, "}".
// A record held by value, and each list element, prints without its leading "&"; a null record
// prints "nil".
void FileGen::emitOwnText(std::ostringstream& o, const pb::Descriptor* m) {
  o << "std::string " << m->name() << "::String() const {\n"
    << "  std::string out = \"&" << m->name() << "{\";\n";
  for (const Field& f : fields_[m]) {
    const std::string& v = f.member;
    o << "  out += \"" << f.member << ":\";\n";
    if (f.kind == Kind::kMap) {
      o << "  out += \"map[string]string{\";\n"
        << "  for (const auto& [k, v] : " << v << ") {\n"
        << "    out += k;\n    out += \": \";\n    out += v;\n    out += ',';\n  }\n"
        << "  out += '}';\n";
    } else if (f.repeated) {
      o << "  out += \"[]" << f.fd->message_type()->name() << "{\";\n"
        << "  for (const auto& e : " << v << ") {\n"
        << "    out += std::string_view(e.String()).substr(1);\n    out += ',';\n  }\n"
        << "  out += '}';\n";
    } else if (f.kind == Kind::kMessage && f.isTime) {
      o << "  out += " << v << ".String();\n";
    } else if (f.kind == Kind::kMessage && f.byValue) {
      o << "  out += std::string_view(" << v << ".String()).substr(1);\n";
    } else if (f.kind == Kind::kMessage) {
      o << "  out += " << v << " ? " << v << "->String() : \"nil\";\n";
    } else if (f.optional) {
      o << "  out += valueToString" << suffix_ << "(" << v << ");\n";
    } else {
      switch (f.kind) {
        case Kind::kString: o << "  out += " << v << ";\n"; break;
        case Kind::kBool: o << "  out += " << v << " ? \"true\" : \"false\";\n"; break;
        case Kind::kDouble: o << "  out += ::protoruntime::FormatDoubleShort(" << v << ");\n"; break;
        default: o << "  out += std::to_string(" << v << ");\n";
      }
    }
    o << "  out += ',';\n";
  }
  o << "  out += '}';\n  return out;\n}\n\n";
}

// Map entries: the key (field 1) always; a text or truth value (field 2) always, a record value
// only when present.
void FileGen::emitMapSize(std::ostringstream& o, const Field& f) {
  std::string sov = "sov" + suffix_;
  o << "  for (const auto& [k, v] : " << f.member << ") {\n"
    << "    std::size_t e = 1 + " << sov << "(k.size()) + k.size();\n";
  switch (f.valueKind) {
    case Kind::kBool: o << "    e += 2;\n"; break;
    case Kind::kString: o << "    e += 1 + " << sov << "(v.size()) + v.size();\n"; break;
    default:
      o << "    if (v) {\n      std::size_t s = v->Size();\n      e += 1 + " << sov << "(s) + s;\n    }\n";
  }
  o << "    n += " << f.tag.size() << " + " << sov << "(e) + e;\n  }\n";
}

void FileGen::emitMapWrite(std::ostringstream& o, const Field& f) {
  std::string enc = "encodeVarint" + suffix_;
  // A sorted map is walked from its last key, so that the entries come out in ascending order.
  std::string begin = rules_.sortedMaps ? ".rbegin()" : ".begin()", end = rules_.sortedMaps ? ".rend()" : ".end()";
  o << "  for (auto it = " << f.member << begin << "; it != " << f.member << end << "; ++it) {\n"
    << "    const auto& k = it->first;\n    const auto& v = it->second;\n"
    << "    const std::size_t entryEnd = i;\n";
  switch (f.valueKind) {
    case Kind::kBool:
      o << "    if (i < 2) ::protoruntime::BufferTooSmall();\n"
        << "    dAtA[--i] = v ? 1 : 0;\n    dAtA[--i] = 0x10;\n";
      break;
    case Kind::kString:
      o << "    if (i < v.size()) ::protoruntime::BufferTooSmall();\n"
        << "    i -= v.size();\n    ::protoruntime::CopyBytes(dAtA.data() + i, v.data(), v.size());\n"
        << "    i = " << enc << "(dAtA, i, v.size());\n"
        << "    if (i < 1) ::protoruntime::BufferTooSmall();\n    dAtA[--i] = 0x12;\n";
      break;
    default:
      o << "    if (v) {\n"
        << "      auto [size, err] = v->MarshalToSizedBuffer(dAtA.first(i));\n"
        << "      if (err) return {0, err};\n"
        << "      i -= size;\n      i = " << enc << "(dAtA, i, size);\n"
        << "      if (i < 1) ::protoruntime::BufferTooSmall();\n      dAtA[--i] = 0x12;\n    }\n";
  }
  o << "    if (i < k.size()) ::protoruntime::BufferTooSmall();\n"
    << "    i -= k.size();\n    ::protoruntime::CopyBytes(dAtA.data() + i, k.data(), k.size());\n"
    << "    i = " << enc << "(dAtA, i, k.size());\n"
    << "    if (i < 1) ::protoruntime::BufferTooSmall();\n    dAtA[--i] = 0x0a;\n"
    << "    i = " << enc << "(dAtA, i, entryEnd - i);\n"
    << "    if (i < " << f.tag.size() << ") ::protoruntime::BufferTooSmall();\n";
  for (std::size_t k = f.tag.size(); k-- > 0;) o << "    dAtA[--i] = " << Hex(f.tag[k]) << ";\n";
  o << "  }\n";
}

// An entry is read within its own length, its key and value told by field number alone (whatever
// wire type their tags state); other fields are measured and dropped. A later entry with an equal
// key replaces the earlier value.
void FileGen::emitMapRead(std::ostringstream& o, const Field& f) {
  o << "      case " << f.fd->number() << ": {\n"
    << "        if (wireType != 2) {\n"
    << "          return errors::New(\"proto: wrong wireType = \" + std::to_string(wireType) + \" for field " << f.member
    << "\");\n        }\n"
    << "        std::size_t postIndex = 0;\n"
    << "        if (auto err = ::protoruntime::ReadLengthDelimited(dAtA, iNdEx, postIndex, wireErrors)) return err;\n"
    << "        const auto entry = dAtA.first(postIndex);\n"
    << "        std::string mapkey;\n"
    << "        " << mapValueType(f) << " mapvalue{};\n"
    << "        while (iNdEx < postIndex) {\n"
    << "          const std::size_t fieldStart = iNdEx;\n"
    << "          std::uint64_t entryTag = 0;\n"
    << "          if (auto err = ::protoruntime::ReadVarint(entry, iNdEx, entryTag, errIntegerOverflow)) return err;\n"
    << "          const auto entryField = static_cast<std::int32_t>(static_cast<std::uint32_t>(entryTag >> 3));\n"
    << "          if (entryField == 1) {\n"
    << "            std::size_t end = 0;\n"
    << "            if (auto err = ::protoruntime::ReadLengthDelimited(entry, iNdEx, end, wireErrors)) return err;\n"
    << "            mapkey.assign(reinterpret_cast<const char*>(entry.data()) + iNdEx, end - iNdEx);\n"
    << "            iNdEx = end;\n"
    << "          } else if (entryField == 2) {\n";
  switch (f.valueKind) {
    case Kind::kBool:
      o << "            std::uint64_t v = 0;\n"
        << "            if (auto err = ::protoruntime::ReadVarint(entry, iNdEx, v, errIntegerOverflow)) return err;\n"
        << "            mapvalue = v != 0;\n";
      break;
    case Kind::kString:
      o << "            std::size_t end = 0;\n"
        << "            if (auto err = ::protoruntime::ReadLengthDelimited(entry, iNdEx, end, wireErrors)) return err;\n"
        << "            mapvalue.assign(reinterpret_cast<const char*>(entry.data()) + iNdEx, end - iNdEx);\n"
        << "            iNdEx = end;\n";
      break;
    default:
      o << "            std::size_t end = 0;\n"
        << "            if (auto err = ::protoruntime::ReadLengthDelimited(entry, iNdEx, end, wireErrors)) return err;\n"
        << "            mapvalue = std::make_unique<" << f.elem << ">();\n"
        << "            if (auto err = mapvalue->Unmarshal(entry.subspan(iNdEx, end - iNdEx))) return err;\n"
        << "            iNdEx = end;\n";
  }
  o << "          } else {\n"
    << "            auto [skippy, err] = skip" << suffix_ << "(entry.subspan(fieldStart));\n"
    << "            if (err) return err;\n"
    << "            if (skippy < 0) return errNegativeLength;\n"
    << "            if (static_cast<std::uint64_t>(skippy) > postIndex - fieldStart) return errors::ErrUnexpectedEOF;\n"
    << "            iNdEx = fieldStart + static_cast<std::size_t>(skippy);\n"
    << "          }\n"
    << "        }\n"
    << "        " << f.member << ".insert_or_assign(std::move(mapkey), std::move(mapvalue));\n"
    << "        break;\n      }\n";
}

// In the compact text form map entries print as "name:<key:... value:... > ", in key order.
void FileGen::emitMapText(std::ostringstream& o, const Field& f) {
  const std::string& name = f.fd->name();
  o << "  {\n    std::vector<const std::string*> keys;\n"
    << "    for (const auto& entry : " << f.member << ") keys.push_back(&entry.first);\n"
    << "    std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });\n"
    << "    for (const std::string* k : keys) {\n"
    << "      const auto& v = " << f.member << ".at(*k);\n"
    << "      out += \"" << name << ":<\";\n"
    << "      ::protoruntime::AppendTextField(out, \"key\", *k);\n";
  switch (f.valueKind) {
    case Kind::kBool: o << "      out += v ? \"value:true \" : \"value:false \";\n"; break;
    case Kind::kString: o << "      ::protoruntime::AppendTextField(out, \"value\", v);\n"; break;
    default: o << "      if (v) out += \"value:<\" + v->String() + \"> \";\n";
  }
  o << "      out += \"> \";\n    }\n  }\n";
}

void FileGen::emitHeader(std::ostringstream& o) {
  o << "// Generated by protoc-gen-agent from " << file_->name() << ". Do not edit.\n"
    << "#pragma once\n\n"
    << "#include <cstddef>\n#include <cstdint>\n#include <functional>\n#include <map>\n#include <memory>\n#include <optional>\n"
    << "#include <span>\n#include <string>\n#include <string_view>\n#include <unordered_map>\n#include <utility>\n#include <vector>\n\n"
    << "#include \"pkg/errors/errors.h\"\n#include \"pkg/protoruntime/message.h\"\n#include \"pkg/protoruntime/wire.h\"\n";
  for (const auto& inc : includes_) o << "#include \"" << inc << "\"\n";
  std::string ns = Namespace(file_->package());
  o << "\nnamespace " << ns << " {\n\n"
    << "// This schema module's error values, made once.\n"
    << "extern const errors::Error errNegativeLength;\n"
    << "extern const errors::Error errIntegerOverflow;\n"
    << "extern const errors::Error errUnexpectedGroupEnd;\n\n"
    << "// Bytes of v as a varint.\n"
    << "inline std::size_t sov" << suffix_ << "(std::uint64_t v) { return ::protoruntime::SizeVarint(v); }\n"
    << "// Writes v as a varint just before offset; returns the position of its first byte.\n"
    << "[[gnu::always_inline]] inline std::size_t encodeVarint" << suffix_
    << "(std::span<std::uint8_t> dAtA, std::size_t offset, std::uint64_t v) {\n"
    << "  if (v < 0x80 && offset > 0) {\n"
    << "    dAtA[offset - 1] = static_cast<std::uint8_t>(v);\n"
    << "    return offset - 1;\n  }\n"
    << "  if (offset < ::protoruntime::SizeVarint(v)) ::protoruntime::BufferTooSmall();\n"
    << "  return ::protoruntime::EncodeVarint(dAtA.data(), offset, v);\n}\n"
    << "// The length of the field that starts dAtA, a whole group included.\n"
    << "errors::Result<std::int64_t> skip" << suffix_ << "(std::span<const std::uint8_t> dAtA);\n\n"
    << "// The schema file's name and its gzip-compressed descriptor.\n"
    << "inline constexpr std::string_view kFileName = \"" << file_->name() << "\";\n"
    << "std::span<const std::uint8_t> FileDescriptorGz();\n\n"
    << "// Start-up: registers the message types in schema order, then the descriptor. Once per process.\n"
    << "void Register();\n\n";
  if (!rules_.compactText) {
    for (const auto& t : memberTypes_) o << "using " << t << " = std::string;\n";
    o << "// The text of an optional number: \"nil\" when absent, else \"*\" and the value.\n"
      << "std::string valueToString" << suffix_ << "(const std::optional<std::uint64_t>& v);\n"
      << "std::string valueToString" << suffix_ << "(const std::optional<std::int64_t>& v);\n\n";
  }
  for (const pb::Descriptor* m : order_) o << "class " << m->name() << ";\n";
  o << "\n";
  for (const pb::Descriptor* m : order_) {
    const std::string& n = m->name();
    o << "class " << n << " final : public ::protoruntime::Message {\n public:\n";
    for (const Field& f : fields_[m]) o << "  " << memberType(f) << " " << f.member << "{};\n";
    if (rules_.retainUnknown) {
      o << "  ::protoruntime::Bytes XXX_unrecognized;  // fields the schema does not name, as they arrived\n"
        << "  std::int32_t XXX_sizecache = 0;\n";
    }
    o << "\n  std::string_view TypeName() const override { return \"" << m->full_name() << "\"; }\n"
      << "  std::size_t Size() const override;\n"
      << "  errors::Result<::protoruntime::Bytes> Marshal() const;\n"
      << "  errors::Result<std::size_t> MarshalTo(std::span<std::uint8_t> dAtA) const;\n"
      << "  errors::Result<std::size_t> MarshalToSizedBuffer(std::span<std::uint8_t> dAtA) const override;\n"
      << "  errors::Error Unmarshal(std::span<const std::uint8_t> dAtA) override;\n"
      << "  void Reset() override;\n"
      << "  std::string String() const override;\n"
      << "  void ProtoMessage() const {}\n"
      << "  std::pair<std::span<const std::uint8_t>, std::vector<int>> Descriptor() const;\n"
      << "  errors::Error XXX_Unmarshal(std::span<const std::uint8_t> b) { return Unmarshal(b); }\n"
      << "  errors::Result<::protoruntime::Bytes> XXX_Marshal(::protoruntime::Bytes b, bool deterministic) const;\n"
      << "  errors::Error XXX_Merge(const " << n << "& src);\n"
      << "  std::size_t XXX_Size() const { return Size(); }\n"
      << "  void XXX_DiscardUnknown();\n";
    if (rules_.retainUnknown) o << "  ::protoruntime::Bytes* RetainedFields() override { return &XXX_unrecognized; }\n";
    o << "  void ForEachNested(const std::function<void(::protoruntime::Message&)>& fn) override;\n";
    if (rules_.getters && !fields_[m].empty()) {
      o << "\n";
      for (const Field& f : fields_[m]) {
        std::string get = "Get" + f.member;
        if (f.repeated || f.kind == Kind::kMap) {
          o << "  const " << memberType(f) << "& " << get << "() const { return " << f.member << "; }\n";
        } else if (f.kind == Kind::kMessage) {
          o << "  const " << f.elem << "* " << get << "() const { return " << f.member << ".get(); }\n";
        } else if (f.optional && (f.kind == Kind::kString)) {
          o << "  const std::string& " << get << "() const {\n    static const std::string empty;\n    return "
            << f.member << " ? *" << f.member << " : empty;\n  }\n";
        } else if (f.optional && f.kind == Kind::kBytes) {
          o << "  const " << memberType(f) << "& " << get << "() const { return " << f.member << "; }\n";
        } else if (f.optional) {
          o << "  " << f.elem << " " << get << "() const { return " << f.member << ".value_or(" << f.elem << "{}); }\n";
        } else if (f.kind == Kind::kString || f.kind == Kind::kBytes) {
          o << "  const " << f.elem << "& " << get << "() const { return " << f.member << "; }\n";
        } else {
          o << "  " << f.elem << " " << get << "() const { return " << f.member << "; }\n";
        }
      }
    }
    o << "};\n\n";
  }
  o << "}  // namespace " << ns << "\n";
}

void FileGen::emitMessage(std::ostringstream& o, const pb::Descriptor* m) {
  const std::string& n = m->name();
  const auto& fields = fields_[m];

  // Size.
  o << "std::size_t " << n << "::Size() const {\n  std::size_t n = 0;\n";
  if (!fields.empty()) o << "  [[maybe_unused]] std::size_t l;\n";
  for (const Field& f : fields) {
    if (f.kind == Kind::kMap) emitMapSize(o, f);
    else emitEach(o, f, false, &FileGen::emitSize);
  }
  if (rules_.retainUnknown) o << "  n += XXX_unrecognized.size();\n";
  o << "  return n;\n}\n\n";

  // Writers.
  o << "errors::Result<::protoruntime::Bytes> " << n << "::Marshal() const {\n"
    << "  ::protoruntime::Bytes dAtA(Size());\n"
    << "  auto [size, err] = MarshalToSizedBuffer(dAtA);\n"
    << "  if (err) return {{}, err};\n"
    << "  dAtA.erase(dAtA.begin(), dAtA.end() - static_cast<std::ptrdiff_t>(size));\n"
    << "  return {std::move(dAtA), {}};\n}\n\n";
  o << "errors::Result<std::size_t> " << n << "::MarshalTo(std::span<std::uint8_t> dAtA) const {\n"
    << "  std::size_t size = Size();\n"
    << "  if (dAtA.size() < size) ::protoruntime::BufferTooSmall();\n"
    << "  return MarshalToSizedBuffer(dAtA.first(size));\n}\n\n";
  o << "errors::Result<std::size_t> " << n << "::MarshalToSizedBuffer(std::span<std::uint8_t> dAtA) const {\n"
    << "  std::size_t i = dAtA.size();\n";
  if (!fields.empty()) o << "  [[maybe_unused]] std::size_t l;\n";
  if (rules_.retainUnknown) {
    o << "  if (!XXX_unrecognized.empty()) {\n"
      << "    if (i < XXX_unrecognized.size()) ::protoruntime::BufferTooSmall();\n"
      << "    i -= XXX_unrecognized.size();\n"
      << "    std::memcpy(dAtA.data() + i, XXX_unrecognized.data(), XXX_unrecognized.size());\n  }\n";
  }
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->kind == Kind::kMap) emitMapWrite(o, *it);
    else emitEach(o, *it, true, &FileGen::emitWrite);
  }
  o << "  return {dAtA.size() - i, {}};\n}\n\n";

  // Reader.
  o << "errors::Error " << n << "::Unmarshal(std::span<const std::uint8_t> dAtA) {\n"
    << "  const std::size_t l = dAtA.size();\n"
    << "  std::size_t iNdEx = 0;\n"
    << "  while (iNdEx < l) {\n"
    << "    const std::size_t preIndex = iNdEx;\n"
    << "    std::uint64_t wire = 0;\n"
    << "    if (auto err = ::protoruntime::ReadVarint(dAtA, iNdEx, wire, errIntegerOverflow)) return err;\n"
    << "    const auto fieldNum = static_cast<std::int32_t>(static_cast<std::uint32_t>(wire >> 3));\n"
    << "    const int wireType = static_cast<int>(wire & 0x7);\n"
    << "    if (wireType == 4) return errors::New(\"proto: " << n << ": wiretype end group for non-group\");\n"
    << "    if (fieldNum <= 0) {\n"
    << "      return errors::New(\"proto: " << n << ": illegal tag \" + std::to_string(fieldNum) + \" (wire type \" +\n"
    << "                         std::to_string(wireType) + \")\");\n    }\n"
    << "    switch (fieldNum) {\n";
  for (const Field& f : fields) {
    if (f.kind == Kind::kMap) emitMapRead(o, f);
    else emitRead(o, m, f);
  }
  o << "      default: {\n"
    << "        auto [skippy, err] = skip" << suffix_ << "(dAtA.subspan(preIndex));\n"
    << "        if (err) return err;\n"
    << "        if (skippy < 0) return errNegativeLength;\n"
    << "        if (static_cast<std::uint64_t>(skippy) > l - preIndex) return errors::ErrUnexpectedEOF;\n"
    << "        iNdEx = preIndex + static_cast<std::size_t>(skippy);\n";
  if (rules_.retainUnknown) {
    o << "        XXX_unrecognized.insert(XXX_unrecognized.end(), dAtA.begin() + preIndex, dAtA.begin() + iNdEx);\n";
  }
  o << "        break;\n      }\n    }\n  }\n"
    << "  return {};\n}\n\n";

  // Reset, text form, descriptor, bridges.
  o << "void " << n << "::Reset() { *this = " << n << "(); }\n\n";
  if (rules_.compactText) {
    o << "std::string " << n << "::String() const {\n  std::string out;\n";
    for (const Field& f : fields) {
      if (f.kind == Kind::kMap) emitMapText(o, f);
      else emitEach(o, f, false, &FileGen::emitText);
    }
    if (rules_.retainUnknown) o << "  ::protoruntime::AppendUnknownFields(out, XXX_unrecognized);\n";
    o << "  return out;\n}\n\n";
  } else {
    emitOwnText(o, m);
  }
  o << "std::pair<std::span<const std::uint8_t>, std::vector<int>> " << n << "::Descriptor() const {\n"
    << "  return {FileDescriptorGz(), {" << m->index() << "}};\n}\n\n";
  o << "errors::Result<::protoruntime::Bytes> " << n
    << "::XXX_Marshal(::protoruntime::Bytes b, bool deterministic) const {\n";
  if (rules_.genericDeterministic) {
    o << "  if (deterministic) {\n"
      << "    if (auto err = ::protoruntime::Marshal(*this, b)) return {{}, err};\n"
      << "    return {std::move(b), {}};\n  }\n";
  } else {
    o << "  (void)deterministic;\n";
  }
  o << "  return ::protoruntime::MarshalIntoCapacity(*this, std::move(b));\n}\n\n";
  o << "errors::Error " << n << "::XXX_Merge(const " << n << "& src) { return ::protoruntime::Merge(*this, src); }\n\n";
  o << "void " << n << "::XXX_DiscardUnknown() { ::protoruntime::DiscardUnknown(*this); }\n\n";
  o << "void " << n << "::ForEachNested(const std::function<void(::protoruntime::Message&)>& fn) {\n";
  bool any = false;
  for (const Field& f : fields) {
    if (f.kind == Kind::kMap && f.valueKind == Kind::kMessage) {
      any = true;
      o << "  for (auto& entry : " << f.member << ") {\n    if (entry.second) fn(*entry.second);\n  }\n";
      continue;
    }
    if (f.kind != Kind::kMessage || f.isTime) continue;
    any = true;
    if (f.repeated) o << "  for (auto& e : " << f.member << ") fn(e);\n";
    else if (f.byValue) o << "  fn(" << f.member << ");\n";
    else o << "  if (" << f.member << ") fn(*" << f.member << ");\n";
  }
  if (!any) o << "  (void)fn;\n";
  o << "}\n\n";
}

void FileGen::emitSource(std::ostringstream& o) {
  std::string ns = Namespace(file_->package());
  std::string gz = Gzip(SerializedDescriptor(file_, rules_));
  o << "// Generated by protoc-gen-agent from " << file_->name() << ". Do not edit.\n"
    << "#include \"" << Stem(file_->name()) << ".pb.h\"\n\n"
    << "#include <algorithm>\n#include <bit>\n#include <cstring>\n#include <mutex>\n\n"
    << "#include \"pkg/protoruntime/generic.h\"\n#include \"pkg/protoruntime/registry.h\"\n"
    << "#include \"pkg/protoruntime/text.h\"\n#include \"pkg/protoruntime/wire.h\"\n\n"
    << "namespace " << ns << " {\n\n"
    << "const errors::Error errNegativeLength = errors::New(\"proto: negative length found during unmarshaling\");\n"
    << "const errors::Error errIntegerOverflow = errors::New(\"proto: integer overflow\");\n"
    << "const errors::Error errUnexpectedGroupEnd = errors::New(\"proto: unexpected end of group\");\n\n"
    << "namespace {\n\n"
    << "const ::protoruntime::WireErrors wireErrors{errNegativeLength, errIntegerOverflow, errUnexpectedGroupEnd};\n\n"
    << "const std::uint8_t fileDescriptor" << suffix_ << "[] = {";
  for (std::size_t k = 0; k < gz.size(); ++k) {
    if (k % 16 == 0) o << "\n   ";
    o << " " << Hex(static_cast<unsigned char>(gz[k])) << ",";
  }
  o << "\n};\n\n}  // namespace\n\n"
    << "errors::Result<std::int64_t> skip" << suffix_ << "(std::span<const std::uint8_t> dAtA) {\n"
    << "  return ::protoruntime::Skip(dAtA, wireErrors);\n}\n\n"
    << "std::span<const std::uint8_t> FileDescriptorGz() { return fileDescriptor" << suffix_ << "; }\n\n";
  if (!rules_.compactText) {
    for (const char* t : {"std::uint64_t", "std::int64_t"}) {
      o << "std::string valueToString" << suffix_ << "(const std::optional<" << t << ">& v) {\n"
        << "  return v ? \"*\" + std::to_string(*v) : \"nil\";\n}\n\n";
    }
  }
  o
    << "void Register() {\n"
    << "  static std::once_flag once;\n"
    << "  std::call_once(once, [] {\n";
  for (int i = 0; i < file_->message_type_count(); ++i) {
    const pb::Descriptor* m = file_->message_type(i);
    o << "    ::protoruntime::RegisterType(\"" << m->full_name() << "\", [] {\n"
      << "      return std::unique_ptr<::protoruntime::Message>(new " << m->name() << ");\n    });\n";
    // Its map-entry types right after it, by entry name, as their pairs of key and value kinds.
    std::vector<const pb::Descriptor*> entries;
    for (int k = 0; k < m->nested_type_count(); ++k) entries.push_back(m->nested_type(k));
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
    for (const pb::Descriptor* e : entries) {
      const pb::FieldDescriptor* v = e->map_value();
      std::string valueKind = v->type() == pb::FieldDescriptor::TYPE_MESSAGE ? v->message_type()->full_name() : v->type_name();
      o << "    ::protoruntime::RegisterMapType(\"" << e->full_name() << "\", \"string\", \"" << valueKind << "\");\n";
    }
  }
  o << "    ::protoruntime::RegisterFile(kFileName, FileDescriptorGz());\n  });\n}\n\n";
  for (const pb::Descriptor* m : order_) emitMessage(o, m);
  o << "}  // namespace " << ns << "\n";
}

bool FileGen::Run(pb::compiler::GeneratorContext* context, std::string* error) {
  suffix_ = CamelCase(BaseName(file_->name()));
  if (!collect(error)) return false;
  if (Gzip(SerializedDescriptor(file_, rules_)).empty()) {
    *error = "compressing the descriptor failed";
    return false;
  }
  std::ostringstream h, c;
  emitHeader(h);
  emitSource(c);
  for (auto [name, text] : {std::pair{Stem(file_->name()) + ".pb.h", h.str()}, std::pair{Stem(file_->name()) + ".pb.cc", c.str()}}) {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(name));
    pb::io::Printer printer(out.get(), '$');
    printer.PrintRaw(text);
  }
  return true;
}

}  // namespace

bool Generator::Generate(const pb::FileDescriptor* file, const std::string& parameter,
                         pb::compiler::GeneratorContext* context, std::string* error) const {
  std::vector<std::pair<std::string, std::string>> options;
  pb::compiler::ParseGeneratorParameter(parameter, &options);
  std::string rulesName;
  for (const auto& [key, value] : options) {
    if (key == "rules") {
      rulesName = value;
    } else {
      *error = "unknown parameter " + key;
      return false;
    }
  }
  Rules rules;
  if (!LookupRules(rulesName, &rules)) {
    *error = "parameter rules= must name logservice, podstats or podagent";
    return false;
  }
  return FileGen(file, rules).Run(context, error);
}

}  // namespace agentgen
