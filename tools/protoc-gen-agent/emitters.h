// The emitters of the generated code, one per concern. Each writes through a Printer from
// templates whose $name$ placeholders it fills from the model.
#pragma once

#include <google/protobuf/io/printer.h>

#include <functional>
#include <map>
#include <string>

#include "tools/protoc-gen-agent/model.h"

namespace agentgen {

using Printer = google::protobuf::io::Printer;
using Vars = std::map<std::string, std::string>;

// Prints a template with its $name$ placeholders filled. A template of more than one line is a
// raw string laid out as the code it makes, from the first column, and delimited R"code(...)code"
// (clang-format would re-indent the inside of one delimited "cc" as C++); the line break right
// after its opening delimiter is dropped, so a blank line alone goes through Printer::Print. The
// printer adds its current indentation (Nested) to every line that is not empty.
inline void Emit(Printer& p, const Vars& vars, const char* tmpl) {
  if (*tmpl == '\n') ++tmpl;
  p.Print(vars, tmpl);
}
inline void Emit(Printer& p, const char* tmpl) { Emit(p, Vars{}, tmpl); }

// Indents what is printed while it lives by depth steps of two spaces.
class Nested {
 public:
  Nested(Printer& p, int depth) : p_(p), depth_(depth) {
    for (int k = 0; k < depth_; ++k) p_.Indent();
  }
  ~Nested() {
    for (int k = 0; k < depth_; ++k) p_.Outdent();
  }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;

 private:
  Printer& p_;
  int depth_;
};

// registration.cc: the schema module's own routines and values (error values, varint and skip
// routines, the descriptor's bytes), the start-up registration and each record's descriptor.
void EmitModuleDeclarations(Printer& p, const Schema& s);
void EmitModuleDefinitions(Printer& p, const Schema& s, const std::string& descriptorGz);
void EmitRegister(Printer& p, const Schema& s);
void EmitDescriptor(Printer& p, const Record& r);

// records.cc: the record classes with their members and getters; reset and the bridge operations.
void EmitRecords(Printer& p, const Schema& s);
void EmitReset(Printer& p, const Record& r);
void EmitBridges(Printer& p, const Schema& s, const Record& r);

// writer.cc: the exact size and the backward writers.
void EmitSize(Printer& p, const Schema& s, const Record& r);
void EmitWriters(Printer& p, const Schema& s, const Record& r);

// reader.cc: the merging reader.
void EmitReader(Printer& p, const Schema& s, const Record& r);

// text.cc: the text form (the runtime's compact one, or the records' own).
void EmitTextDeclarations(Printer& p, const Schema& s);
void EmitTextDefinitions(Printer& p, const Schema& s);
void EmitText(Printer& p, const Schema& s, const Record& r);

// Runs body(v) for each value that the writer writes of f: a present singular member, or every
// element of a list (from the last to the first for the backward writer), inside its block, one
// step deeper than the block.
void EmitEach(Printer& p, const Field& f, bool backwards, const std::function<void(const std::string& v)>& body);

}  // namespace agentgen
