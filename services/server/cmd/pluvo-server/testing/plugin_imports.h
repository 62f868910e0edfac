// Whether an imported plug-in has settled, read from the plug-in list a client gets: its
// import operation has ended and the plug-in's own check no longer leaves it "pending".
//
//   ASSERT_TRUE(Eventually([&] { return PluginImportSettled(Get("")["data"], "acme.tools"); }));
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace pluvo::cmd::testing {

inline bool PluginImportSettled(const nlohmann::json& list, const std::string& plugin_id) {
  bool imported = false;
  for (const nlohmann::json& op : list["operations"]) {
    imported = imported ||
               (op["pluginId"] == plugin_id && op["state"] != "queued" && op["state"] != "running");
  }
  for (const nlohmann::json& p : list["plugins"]) {
    if (p["manifest"]["id"] == plugin_id && p["state"] == "pending") return false;
  }
  return imported;
}

}  // namespace pluvo::cmd::testing
