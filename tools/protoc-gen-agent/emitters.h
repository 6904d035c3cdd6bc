// The emitters of the generated code, one per concern. Each writes through a Printer from
// templates whose $name$ placeholders it fills from the model.
#pragma once

#include <google/protobuf/io/printer.h>

#include <functional>
#include <string>

#include "tools/protoc-gen-agent/model.h"

namespace agentgen {

using Printer = google::protobuf::io::Printer;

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
// element of a list (from the last to the first for the backward writer), inside its block.
void EmitEach(Printer& p, const Field& f, bool backwards, const std::function<void(const std::string& v)>& body);

}  // namespace agentgen
