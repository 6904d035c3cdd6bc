// Our protoc plugin: for every message of a schema file, a plain record with its exact size,
// backward writer, merging reader, reset, text form, descriptor access, bridge operations and
// getters, written out per message (no reflection on the encoding paths); per schema file, the
// module-level varint and skip routines, three error values and the start-up registration.
#pragma once

#include <google/protobuf/compiler/code_generator.h>

#include <string>

namespace agentgen {

class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;
};

}  // namespace agentgen
