/*
 * Checks an edition's identity before its extension joins the configuration. ConfigureEdition uses
 * Normalize only as a gate: the normal form is dropped and the extension is added as it came, so
 * whoever needs the normal form calls Normalize again. A refused identity leaves the configuration
 * untouched.
 */
#include "services/server/internal/app/edition.h"

#include <set>
#include <string>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::app {

Result<http::router::RuntimeExtensionIdentity> Normalize(
    const http::router::RuntimeExtensionIdentity& identity) {
  http::router::RuntimeExtensionIdentity out;
  out.name = strings::ToLowerASCII(strings::TrimSpaceCopy(identity.name));
  if (out.name != "community" && out.name != "commercial") {
    return Errorf("unsupported server edition %q", out.name);
  }
  out.version = strings::TrimSpaceCopy(identity.version);
  if (out.version.empty()) return Error("server edition version is required");
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : identity.capabilities) {
    std::string capability = strings::TrimSpaceCopy(raw);
    if (capability.empty()) return Error("server edition capability is empty");
    // Repeats are looked for after trimming but with case kept: "sync" and " sync " clash, "sync"
    // and "Sync" do not. The set takes a copy, which leaves capability whole for the move below.
    if (!seen.insert(capability).second) {
      return Errorf("duplicate server edition capability %q", capability);
    }
    out.capabilities.push_back(std::move(capability));
  }
  return out;
}

Error ConfigureEdition(Config* config, std::shared_ptr<http::router::RuntimeExtension> edition) {
  if (config == nullptr || edition == nullptr) return Error();
  Result<http::router::RuntimeExtensionIdentity> identity = Normalize(edition->Identity());
  if (!identity.ok()) return identity.error();
  config->runtime_extensions.push_back(std::move(edition));
  return Error();
}

}  // namespace pluvo::app
