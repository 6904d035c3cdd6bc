// The generator's model of one schema file: its records, each with its fields as the rule set
// holds them (member name and type, presence, tag bytes), and the checks that turn away what the
// generator does not support. The emitters read only this model; it holds no descriptors.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "tools/protoc-gen-agent/rules.h"

namespace google::protobuf {
class FileDescriptor;
}

namespace agentgen {

enum class Kind { kString, kBytes, kMessage, kBool, kInt32, kInt64, kUint32, kUint64, kDouble, kMap };

struct Field {
  std::string name;    // the schema's field name
  int number = 0;      // field number
  std::string member;  // record member name
  Kind kind = Kind::kString;
  bool repeated = false;
  bool optional = false;           // held with presence (std::optional, or a null record)
  bool byValue = false;            // marked rules: held by value and always written
  bool isTime = false;             // a meta v1 time stamp
  bool foreign = false;            // a record of another of our schema files (not a Kubernetes object)
  std::string elem;                // C++ type of one value (of a map: of its values)
  std::string recordName;          // of a record member or list: the record type's own name
  Kind valueKind = Kind::kString;  // of a map's values: kString, kBool or kMessage
  int wireType = 0;
  std::vector<unsigned> tag;  // tag bytes in wire order
};

// A map field's entry type, as the runtime's type registry names it.
struct MapEntry {
  std::string fullName;
  std::string valueType;  // the value's type: a scalar's type name or a record's full name
};

struct Record {
  std::string name;                  // the message name, which is also the C++ class name
  std::string fullName;              // package-qualified
  int index = 0;                     // position among the file's top-level messages
  std::vector<Field> fields;         // by field number
  std::vector<MapEntry> mapEntries;  // by entry name
};

struct Schema {
  Rules rules;
  std::string fileName;  // as protoc names it: the path from the include root
  std::string stem;      // the file's name without ".proto"
  std::string ns;        // C++ namespace of the package
  std::string suffix;    // of the module-level routines: sovWendle, skipWendle
  std::set<std::string> includes;
  std::vector<Record> records;         // C++ declaration order: what a record holds comes first
  std::vector<std::size_t> fileOrder;  // positions in records of the file's messages, in file order
  std::set<std::string> memberTypes;   // named text types that members are cast to
};

// The model of file under rules; false with *error when the file uses what is not supported.
bool BuildSchema(const google::protobuf::FileDescriptor* file, const Rules& rules, Schema* schema, std::string* error);

// The generator's own member-name rule: underscores before a lower-case letter are dropped and
// that letter, like the first, is raised ("pod_uid" gives PodUid, "p_vs" gives PVs).
std::string CamelCase(const std::string& s);

// "0x" and two hexadecimal digits.
std::string Hex(unsigned v);

// The C++ forms of a field in the generated record.
std::string MemberType(const Schema& schema, const Field& f);
std::string MapValueType(const Field& f);
std::string PresentExpr(const Field& f);  // whether the writer writes a singular member
std::string ValueExpr(const Field& f);    // the value of a present singular member
std::string VarintOf(Kind k, const std::string& v);

}  // namespace agentgen
