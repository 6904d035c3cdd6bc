// The registered form of a schema file's descriptor.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>

#include "tools/protoc-gen-agent/rules.h"

namespace agentgen {

// The serialized file descriptor: the file's own fields in field order, with the file options
// rewritten so that the rule set's generator options come first (they are carried without an
// import of their option schema) and the file's own options (the module path) after them.
std::string SerializedDescriptor(const google::protobuf::FileDescriptor* file, const Rules& rules);

// gzip of data; empty on a compression failure.
std::string Gzip(const std::string& data);

}  // namespace agentgen
