// The three rule sets our schemas are generated under. They differ in member presence, in what
// happens to fields a schema does not name, in map order, in the text form, in getters and in the
// generator options that the registered descriptor carries.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace agentgen {

enum class Presence {
  kImplicit,  // proto3: a scalar or text is written when not zero or empty, a record when present
  kOptional,  // proto2 with presence: an optional member is written whenever it is set
  kMarked,    // proto2 where a field option marks members held by value (always written)
};

struct Rules {
  std::string name;
  Presence presence;
  bool retainUnknown;        // fields the schema does not name are kept and written back
  bool getters;              // Get + member name
  bool compactText;          // String is the runtime's compact text form (else the records' own)
  bool genericDeterministic; // XXX_Marshal with the deterministic flag hands over to the runtime
  bool sortedMaps;           // map entries in ascending key order (else the hash map's order)
  // Generator options (number, value) written into the descriptor's file options, in this order,
  // before the file's own options.
  std::vector<std::pair<int, bool>> fileOptions;
};

// The rule set named by the plugin parameter "rules=NAME"; false when there is none by that name.
bool LookupRules(const std::string& name, Rules* rules);

}  // namespace agentgen
