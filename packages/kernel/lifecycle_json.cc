// The JSON forms of lifecycle events and host snapshots.
#include <nlohmann/json.hpp>

#include "packages/kernel/host.h"

namespace pluvo::kernel {

namespace {

using Json = nlohmann::ordered_json;

// A byte that is not UTF-8 in an id becomes U+FFFD: the text must never turn into an
// exception on its way to an observer or a status page.
std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json IDList(const std::vector<ServiceID>& ids) {
  Json list = Json::array();
  for (const ServiceID& id : ids) list.push_back(id.String());
  return list;
}

}  // namespace

std::string LifecycleEvent::ToJSON() const {
  Json out;
  out["kind"] = LifecycleEventKindText(kind);
  if (host_state) out["hostState"] = HostStateText(*host_state);
  if (!module_id.String().empty()) out["moduleId"] = module_id.String();
  if (module_state) out["moduleState"] = ModuleStateText(*module_state);
  return Dump(out);
}

std::string HostSnapshot::ToJSON() const {
  Json out;
  out["name"] = name;
  out["state"] = HostStateText(state);
  Json list = Json::array();
  for (const ModuleSnapshot& module : modules) {
    Json entry;
    entry["id"] = module.id.String();
    entry["state"] = ModuleStateText(module.state);
    if (!module.required.empty()) entry["requires"] = IDList(module.required);
    if (!module.optional.empty()) entry["optional"] = IDList(module.optional);
    if (!module.provides.empty()) entry["provides"] = IDList(module.provides);
    list.push_back(std::move(entry));
  }
  out["modules"] = std::move(list);
  out["services"] = services;
  return Dump(out);
}

}  // namespace pluvo::kernel
