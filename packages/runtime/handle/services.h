// Helpers of service and command preparation: the environment name of a service, the
// expansion of ${NAME} placeholders in a command, and the closure of a service over its
// dependencies.
//
//   EnvironmentName("web-ui");   // "WEB_UI", as in RUNTIME_SERVICE_WEB_UI_PORT
//   ExpandCommand(exe, args, dir, env, timeout, {{"RUNTIME_PROJECT_DIR", root}});
//   PLUVO_ASSIGN_OR_RETURN(auto needed, ServiceClosure(adapter.services, "web"));
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/result.h"
#include "packages/runtime/handle/duration.h"
#include "packages/runtime/handle/errors.h"

namespace pluvo::runtime::handle {

// Upper case, every character other than A-Z and 0-9 replaced by one "_" (non-ASCII letters
// too).
std::string EnvironmentName(std::string_view service);

// Replaces "${NAME}" by the value of every variable in the executable, each argument and
// each environment value; the directory and time-out pass unchanged, unknown placeholders
// stay.
struct ExpandedCommand {
  std::string executable;
  std::vector<std::string> args;
  std::string dir;
  std::map<std::string, std::string> env;
  Duration timeout;
};
ExpandedCommand ExpandCommand(std::string executable, std::vector<std::string> args,
                              std::string dir, std::map<std::string, std::string> env,
                              Duration timeout, const std::map<std::string, std::string>& vars);

namespace internal {
template <typename Service>
Error CloseOver(const std::map<std::string, Service>& services, const std::string& name,
                std::set<std::string>& walking, std::map<std::string, Service>& out) {
  if (out.contains(name)) return Error();
  if (walking.contains(name)) return Errorf("service dependency cycle contains %q", name);
  auto it = services.find(name);
  if (it == services.end()) return Errorf("service %q: %w", name, ErrNotFound());
  walking.insert(name);
  for (const std::string& dependency : it->second.depends_on) {
    PLUVO_TRY(CloseOver(services, dependency, walking, out));
  }
  walking.erase(name);
  out.emplace(name, it->second);
  return Error();
}
}  // namespace internal

// The named service and, depth first, every service it depends on. Service is any record
// with a depends_on list of names.
template <typename Service>
Result<std::map<std::string, Service>> ServiceClosure(
    const std::map<std::string, Service>& services, const std::string& name) {
  std::set<std::string> walking;
  std::map<std::string, Service> out;
  PLUVO_TRY(internal::CloseOver(services, name, walking, out));
  return out;
}

}  // namespace pluvo::runtime::handle
