// The model built from schema files compiled in memory: record order, what fields carry for the
// emitters, and the constructs the generator turns away.
#include "tools/protoc-gen-agent/model.h"

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace agentgen {
namespace {

namespace pb = google::protobuf;

// Compiles schema texts held in memory and compares the model made from them with what the
// emitters rely on. Build is the path into the code under test: it serves the texts through a
// source tree, imports main.proto, looks up the named rules and hands back the schema together
// with the outcome. The accepting tests then read the schema, while the rejecting one compares
// only the error text. The importer and its descriptors end when Build returns, so the tests can
// read nothing but the model.
class MemoryTree : public pb::compiler::SourceTree {
 public:
  explicit MemoryTree(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  pb::io::ZeroCopyInputStream* Open(const std::string& name) override {
    auto it = files_.find(name);
    // A null stream is how a source tree reports an unknown name; the importer then fails, and the
    // message reaches the collector.
    if (it == files_.end()) return nullptr;
    // The stream reads the string in place without copying, so files_ must stay unchanged while a
    // stream is open. The importer owns the stream and deletes it.
    return new pb::io::ArrayInputStream(it->second.data(), static_cast<int>(it->second.size()));
  }

 private:
  std::map<std::string, std::string> files_;
};

class Errors : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int, const std::string& message) override {
    // Protobuf counts lines from zero, so an error on the first line of a schema shows as 0.
    text += file + ":" + std::to_string(line) + ": " + message + "\n";
  }
  std::string text;
};

// Compiles main.proto (beside the other files given) and builds its model under the named rules.
struct Built {
  // Stays false when the import fails as well, in which case error is empty.
  bool ok = false;
  Schema schema;
  std::string error;
};

Built Build(const std::string& rulesName, std::map<std::string, std::string> files) {
  MemoryTree tree(std::move(files));
  Errors errors;
  // The importer keeps pointers to both objects, so they are declared first and outlive it.
  pb::compiler::Importer importer(&tree, &errors);
  const pb::FileDescriptor* file = importer.Import("main.proto");
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
  // and the null case is left by the return below.
  EXPECT_NE(file, nullptr) << errors.text;
  Built b;
  if (!file) return b;
  Rules rules;
  EXPECT_TRUE(LookupRules(rulesName, &rules));
  b.ok = BuildSchema(file, rules, &b.schema, &b.error);
  return b;
}

std::vector<std::string> Names(const Schema& s) {
  std::vector<std::string> names;
  for (const Record& r : s.records) names.push_back(r.name);
  return names;
}

// The fields of Outer are written out of number order, and Outer itself stands first in the file,
// so neither the sorting nor the reordering can pass by accident.
TEST(Model, HeldRecordsComeFirstWhileRegistrationKeepsFileOrder) {
  Built b = Build("podagent", {{"main.proto", R"(
syntax = "proto2";
package p.q;
message Outer {
  map<string, Leaf> leaves = 2;
  optional Middle middle = 1;
  map<string, bool> flags = 4;
  map<string, string> labels = 3;
}
message Leaf { repeated Tip tip = 1; }
message Middle { optional string name = 1; }
message Tip { optional string name = 1; }
)"}});
  ASSERT_TRUE(b.ok) << b.error;
  const Schema& s = b.schema;
  // What Outer holds, by field number: Middle, then Leaf, which holds Tip.
  EXPECT_EQ(Names(s), (std::vector<std::string>{"Middle", "Tip", "Leaf", "Outer"}));
  std::vector<std::string> fileOrder;
  // Each k is a position in records. With records Middle, Tip, Leaf, Outer, the file order Outer,
  // Leaf, Middle, Tip is held as 3, 2, 0, 1.
  for (std::size_t k : s.fileOrder) {
    fileOrder.push_back(s.records[k].fullName);
    // The name was pushed just before, so size minus one is this message's rank in the file: Outer
    // has index 0 although it is last in records.
    EXPECT_EQ(s.records[k].index, static_cast<int>(fileOrder.size()) - 1);
  }
  EXPECT_EQ(fileOrder, (std::vector<std::string>{"p.q.Outer", "p.q.Leaf", "p.q.Middle", "p.q.Tip"}));

  const Record& outer = s.records.back();
  std::vector<std::pair<std::string, std::string>> entries;
  for (const MapEntry& e : outer.mapEntries) entries.emplace_back(e.fullName, e.valueType);
  // Entries are sorted by name, not by field number, which would give leaves (2), labels (3),
  // flags (4).
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"p.q.Outer.FlagsEntry", "bool"},
                                                                       {"p.q.Outer.LabelsEntry", "string"},
                                                                       {"p.q.Outer.LeavesEntry", "p.q.Leaf"}}));
  std::vector<int> numbers;
  for (const Field& f : outer.fields) numbers.push_back(f.number);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(s.fileName, "main.proto");
  EXPECT_EQ(s.ns, "p::q");
}

TEST(Model, FieldsCarryTheirNamesAndWhereTheirRecordsLive) {
  Built b = Build("logservice", {{"main.proto", R"(
syntax = "proto3";
package m;
import "other.proto";
import "k8s.io/api/core/v1/generated.proto";
message Holder {
  repeated o.Elsewhere far_away = 300;
  Local local_one = 1;
  k8s.io.api.core.v1.Pod pod = 2;
  string Size = 3;
}
message Local {}
)"},
                                 {"other.proto", "syntax = \"proto3\"; package o; message Elsewhere {}"},
                                 {"k8s.io/api/core/v1/generated.proto",
                                  "syntax = \"proto2\"; package k8s.io.api.core.v1; message Pod {}"}});
  ASSERT_TRUE(b.ok) << b.error;
  const Record& holder = b.schema.records.back();
  ASSERT_EQ(holder.name, "Holder");
  // The loop below indexes fields by the length of want, so a different count has to stop the test
  // here.
  ASSERT_EQ(holder.fields.size(), 4u);
  struct Want {
    std::string name, member, recordName;
    bool foreign;
    std::vector<unsigned> tag;
  };
  // Listed by field number. A tag is the number shifted left by three, plus the wire type: 1 gives
  // 8 + 2 = 0x0a. For 300 it is 2402, whose low seven bits, 0x62, take the continuation bit and
  // become 0xe2, followed by 2402 >> 7 = 0x12.
  const std::vector<Want> want = {
      {"local_one", "LocalOne", "Local", false, {0x0a}},
      {"pod", "Pod", "Pod", false, {0x12}},
      {"Size", "Size_", "", false, {0x1a}},  // a member may not take an operation's name
      {"far_away", "FarAway", "Elsewhere", true, {0xe2, 0x12}},
  };
  for (std::size_t k = 0; k < want.size(); ++k) {
    const Field& f = holder.fields[k];
    SCOPED_TRACE(want[k].name);
    EXPECT_EQ(f.name, want[k].name);
    EXPECT_EQ(f.member, want[k].member);
    EXPECT_EQ(f.recordName, want[k].recordName);
    EXPECT_EQ(f.foreign, want[k].foreign);
    EXPECT_EQ(f.tag, want[k].tag);
  }
  // A Kubernetes object brings in the shared objects header instead of one named after its schema
  // file, which is also why pod above is not foreign.
  EXPECT_EQ(b.schema.includes, (std::set<std::string>{"other.pb.h", "protocols/k8s/objects.h"}));
}

TEST(Model, TurnsAwayWhatTheGeneratorDoesNotSupport) {
  struct Case {
    const char* rules;
    const char* body;
    const char* error;
  };
  // Each error starts with the full name of what was refused: the field, the message or, for a
  // top-level enumeration, the file. The first two rows show that a cycle is found through another
  // message and through a map's values alike.
  const Case cases[] = {
      {"podagent", "message A { optional B b = 1; } message B { optional A a = 1; }",
       "p.A: recursive messages are not supported"},
      {"podagent", "message A { map<string, A> self = 1; }", "p.A: recursive messages are not supported"},
      {"podagent", "enum E { X = 0; } message A {}", "main.proto: enumerations and extensions are not supported"},
      {"podagent", "message A { message Inner {} }", "p.A: nested messages are not supported (map entries only)"},
      {"podagent", "message A { oneof o { string s = 1; } }", "p.A: enumerations and one-of groups are not supported"},
      {"podagent", "message A { repeated int32 n = 1; }", "p.A.n: repeated numbers are not supported"},
      {"podagent", "message A { map<int32, string> m = 1; }", "p.A.m: only text map keys are supported"},
      {"podagent", "message A { map<string, int64> m = 1; }", "p.A.m: map values of type int64 are not supported"},
      {"podagent", "message A { optional float f = 1; }", "p.A.f: field type float is not supported"},
      {"podstats", "message A { optional bytes b = 1; }",
       "p.A.b: byte strings and repeated texts are not supported under these rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Built b = Build(c.rules, {{"main.proto", std::string("syntax = \"proto2\"; package p; ") + c.body}});
    // EXPECT, not ASSERT, so that one failing case does not hide the ones after it.
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, c.error);
  }
}

}  // namespace
}  // namespace agentgen
