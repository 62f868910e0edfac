/*
 * Validate checks path and count first and the ids second, so its duplicate set holds at most 64
 * entries.
 */
#include "packages/modelplugins/pluginapi/runtime_resources.h"

#include <set>
#include <string_view>

#include "packages/modelplugins/pluginapi/identifiers.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

constexpr size_t kMaxRuntimeProjects = 64;

}  // namespace

namespace internal {

bool RuntimeShapeValid(const ToolRuntimeResources& runtime) {
  return IsPackagePath(runtime.catalog_path) && !runtime.project_ids.empty() &&
         runtime.project_ids.size() <= kMaxRuntimeProjects;
}

bool RuntimeIdentitiesValid(const ToolRuntimeResources& runtime) {
  // The views point into project_ids, which must stay unchanged while the set is in use.
  std::set<std::string_view> seen;
  for (const std::string& id : runtime.project_ids) {
    // insert gives false for a value already in the set, so a repeated id fails at its second
    // place.
    if (!IsResourceID(id) || !seen.insert(id).second) return false;
  }
  return true;
}

}  // namespace internal

Error ToolRuntimeResources::Validate() const {
  if (!internal::RuntimeShapeValid(*this)) return Error("invalid runtime resource declaration");
  if (!internal::RuntimeIdentitiesValid(*this)) return Error("invalid runtime resource identity");
  return Error();
}

}  // namespace pluvo::modelplugins::pluginapi
