#include "pkg/protoruntime/registry.h"

#include <glog/logging.h>

#include <map>
#include <mutex>
#include <utility>

namespace protoruntime {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Factory, std::less<>> types;
  std::vector<std::string> typeOrder;
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> files;
  std::vector<std::string> fileOrder;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: detached tasks may outlive static destructors
  return *r;
}

}  // namespace

void RegisterType(std::string_view fullName, Factory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.types.find(fullName) != r.types.end()) {
    LOG(WARNING) << "proto: duplicate proto type registered: " << fullName;
    return;
  }
  r.types.emplace(std::string(fullName), factory);
  r.typeOrder.emplace_back(fullName);
}

std::unique_ptr<Message> NewMessage(std::string_view fullName) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.types.find(fullName);
  if (it == r.types.end()) return nullptr;
  return it->second();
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
