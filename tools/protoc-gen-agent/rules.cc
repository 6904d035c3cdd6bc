#include "tools/protoc-gen-agent/rules.h"

namespace agentgen {

bool LookupRules(const std::string& name, Rules* rules) {
  // Generated writer, reader and size for every message.
  const std::vector<std::pair<int, bool>> generated = {{63017, true}, {63018, true}, {63020, true}};
  if (name == "logservice") {
    *rules = {.name = name,
              .presence = Presence::kImplicit,
              .retainUnknown = true,
              .getters = true,
              .compactText = true,
              .genericDeterministic = true,
              .sortedMaps = false,
              .fileOptions = generated};
    return true;
  }
  if (name == "podagent") {
    *rules = {.name = name,
              .presence = Presence::kOptional,
              .retainUnknown = true,
              .getters = true,
              .compactText = true,
              .genericDeterministic = true,
              .sortedMaps = false,
              .fileOptions = generated};
    return true;
  }
  if (name == "podstats") {
    *rules = {.name = name,
              .presence = Presence::kMarked,
              .retainUnknown = false,
              .getters = false,
              .compactText = false,
              .genericDeterministic = false,
              .sortedMaps = true,
              .fileOptions = {{63001, false},
                              {63002, false},
                              {63003, false},
                              {63008, true},
                              {63017, true},
                              {63018, true},
                              {63019, true},
                              {63020, true},
                              {63026, false}}};
    return true;
  }
  return false;
}

}  // namespace agentgen
