/*
 * Builds a normalised capability list from the caller's, stopping at the first invalid entry or
 * repeated id. NewCapabilityCatalog runs NormalizeCapability on each entry in order and compares
 * the normalised ids, so " docs " and "docs" collide.
 */
#include "packages/agent/capability.h"

#include <set>

#include "packages/agent/errors.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::agent {
namespace {

Result<Capability> NormalizeCapability(const Capability& given) {
  Capability c = given;
  PLUVO_ASSIGN_OR_RETURN(std::string id,
                         internal::NormalizeIdentifier("capability id", given.id.String()));
  c.id = CapabilityID(id);
  c.name = strings::TrimSpaceCopy(given.name);
  c.description = strings::TrimSpaceCopy(given.description);
  c.source = strings::TrimSpaceCopy(given.source);
  if (c.name.empty()) return Errorf("%w: capability %s name is empty", ErrInvalidArgument(), id);
  if (c.kind != "mcp" && c.kind != "tool" && c.kind != "skill") {
    return Errorf("%w: capability %s has kind %q", ErrInvalidArgument(), id, c.kind.String());
  }
  c.labels.clear();
  std::map<std::string, std::string> trimmed;
  for (const auto& [key, value] : given.labels) {
    std::string_view clean_key = strings::TrimSpace(key);
    // The key is measured after trimming, the value before: 499 letters and two blanks make 501
    // bytes and fail.
    if (clean_key.empty() || clean_key.size() > 100 || value.size() > 500) {
      return Errorf("%w: capability %s has invalid label", ErrInvalidArgument(), id);
    }
    // Equal sizes mean nothing was trimmed, and the value then stays as given. A trimmed key has
    // its value trimmed too and waits in a second map, because " scope " sorts before "scope" and
    // would otherwise be overwritten by it.
    if (clean_key.size() == key.size()) {
      c.labels[key] = value;
    } else {
      trimmed[std::string(clean_key)] = strings::TrimSpaceCopy(value);
    }
  }
  // A key given with blanks around it replaces a label of the trimmed name.
  for (auto& [key, value] : trimmed) c.labels[key] = std::move(value);
  return c;
}

}  // namespace

Result<std::vector<Capability>> NewCapabilityCatalog(const std::vector<Capability>& capabilities) {
  std::vector<Capability> out;
  out.reserve(capabilities.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < capabilities.size(); ++i) {
    Result<Capability> c = NormalizeCapability(capabilities[i]);
    if (!c.ok()) return Errorf("validating capability %d: %w", i, c.error());
    if (!ids.insert(c->id.String()).second) {
      return Errorf("%w: %s", ErrDuplicateCapability(), c->id.String());
    }
    out.push_back(std::move(c).value());
  }
  return out;
}

}  // namespace pluvo::agent
