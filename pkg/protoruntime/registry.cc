/*
 * Keeps two tables by name behind one mutex, each paired with a vector that remembers the order of
 * registration. Messages and map entries go through the same helper into one table, and a null
 * factory is what tells a map entry from a message on lookup. The lookups take the same lock, and
 * the name lists are returned as copies, so a caller can walk them without holding it.
 */
#include "pkg/protoruntime/registry.h"

#include <glog/logging.h>

#include <map>
#include <mutex>
#include <utility>

namespace protoruntime {
namespace {

struct Type {
  Factory factory = nullptr;  // null for a map-entry type
  std::string keyKind, valueKind;
};

struct Registry {
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a std::string.
  std::map<std::string, Type, std::less<>> types;
  std::vector<std::string> typeOrder;
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> files;
  std::vector<std::string> fileOrder;
};

// Built on the first call, so static initialisers of other modules can register in any order.
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: detached tasks may outlive static destructors
  return *r;
}

void registerType(std::string_view fullName, Type type) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Tested before either insert, so a duplicate touches neither the map nor the order list and the
  // two stay in step.
  if (r.types.find(fullName) != r.types.end()) {
    LOG(WARNING) << "proto: duplicate proto type registered: " << fullName;
    return;
  }
  r.types.emplace(std::string(fullName), std::move(type));
  r.typeOrder.emplace_back(fullName);
}

}  // namespace

void RegisterType(std::string_view fullName, Factory factory) { registerType(fullName, Type{factory, "", ""}); }

void RegisterMapType(std::string_view fullName, std::string_view keyKind, std::string_view valueKind) {
  registerType(fullName, Type{nullptr, std::string(keyKind), std::string(valueKind)});
}

std::pair<std::string, std::string> MapEntryKinds(std::string_view fullName) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.types.find(fullName);
  if (it == r.types.end() || it->second.factory) return {};
  return {it->second.keyKind, it->second.valueKind};
}

std::unique_ptr<Message> NewMessage(std::string_view fullName) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.types.find(fullName);
  if (it == r.types.end() || !it->second.factory) return nullptr;
  // The factory runs with the mutex held, and std::mutex is not recursive: a factory that called
  // back into this registry would deadlock.
  return it->second.factory();
}

std::vector<std::string> RegisteredTypes() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.typeOrder;
}

void RegisterFile(std::string_view fileName, std::span<const std::uint8_t> gz) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.files.find(fileName) != r.files.end()) {
    LOG(WARNING) << "proto: duplicate proto file registered: " << fileName;
    return;
  }
  r.files.emplace(std::string(fileName), gz);
  r.fileOrder.emplace_back(fileName);
}

std::span<const std::uint8_t> FileDescriptor(std::string_view fileName) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.files.find(fileName);
  return it == r.files.end() ? std::span<const std::uint8_t>() : it->second;
}

std::vector<std::string> RegisteredFiles() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.fileOrder;
}

}  // namespace protoruntime
