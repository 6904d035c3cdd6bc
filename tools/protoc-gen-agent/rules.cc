#include "tools/protoc-gen-agent/rules.h"

namespace agentgen {

namespace {

// The log service's and the pod agent's rules, which differ only in presence: fields a schema does
// not name are kept, getters, the runtime's compact text form, maps in hash order.
Rules Retaining(const std::string& name, Presence presence) {
  return {.name = name,
          .presence = presence,
          .retainUnknown = true,
          .getters = true,
          .compactText = true,
          .genericDeterministic = true,
          .sortedMaps = false,
          // Generated writer, reader and size for every message.
          .fileOptions = {{63017, true}, {63018, true}, {63020, true}}};
}

}  // namespace

bool LookupRules(const std::string& name, Rules* rules) {
  if (name == "logservice") {
    *rules = Retaining(name, Presence::kImplicit);
    return true;
  }
  if (name == "podagent") {
    *rules = Retaining(name, Presence::kOptional);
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
