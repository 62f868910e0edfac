// Capabilities: the MCP servers, tools and skills a run may use. The catalog check returns a
// normalised copy in the given order, or the first failure with the position of the
// offending entry; the caller's list and label maps are not changed.
//
//   PLUVO_ASSIGN_OR_RETURN(std::vector<agent::Capability> caps,
//                          agent::NewCapabilityCatalog(request.capabilities));
#pragma once

#include <map>
#include <string>
#include <vector>

#include "packages/agent/identifier.h"
#include "packages/agent/word.h"
#include "packages/base/result.h"

namespace pluvo::agent {

// "mcp", "tool" or "skill".
using CapabilityKind = Word<struct CapabilityKindTag>;

struct Capability {
  CapabilityID id;
  CapabilityKind kind;
  std::string name;
  std::string description;
  std::string source;
  std::map<std::string, std::string> labels;  // keys 1 to 100 bytes, values up to 500

  bool operator==(const Capability&) const = default;
};

Result<std::vector<Capability>> NewCapabilityCatalog(const std::vector<Capability>& capabilities);

}  // namespace pluvo::agent
