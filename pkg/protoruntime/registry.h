// The process-wide registries: message types by full name and gzip-compressed schema descriptors
// by file name. Schema modules fill them at start-up, before any serving task; afterwards they are
// only read. The first registration under a name stays; a later one is logged and ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/protoruntime/message.h"

namespace protoruntime {

using Factory = std::unique_ptr<Message> (*)();

void RegisterType(std::string_view fullName, Factory factory);
// A map-entry type, registered as its pair of key and value kinds ("string", "bool", or a record's
// full name). It shares the names of the message types (first registration stays) but has no
// records of its own.
void RegisterMapType(std::string_view fullName, std::string_view keyKind, std::string_view valueKind);
// The key and value kinds of a registered map-entry type; empty texts when there is none.
std::pair<std::string, std::string> MapEntryKinds(std::string_view fullName);
// A new empty message of the type registered under fullName, or null (also for a map-entry type).
std::unique_ptr<Message> NewMessage(std::string_view fullName);
// The registered type names, in registration order.
std::vector<std::string> RegisteredTypes();

// gz must stay valid for the life of the process (generated code hands over static data).
void RegisterFile(std::string_view fileName, std::span<const std::uint8_t> gz);
// The compressed descriptor registered under fileName; empty when there is none.
std::span<const std::uint8_t> FileDescriptor(std::string_view fileName);
// The registered file names, in registration order.
std::vector<std::string> RegisteredFiles();

}  // namespace protoruntime
