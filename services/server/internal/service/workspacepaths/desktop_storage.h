// DesktopStorage: where the desktop shell keeps its browser and renderer data for one
// workspace. The storage-description command prints it, the sidecar readiness line and
// the health answer carry it.
//
//   DesktopStorage storage = paths.DesktopStorage();
//   std::string text = json::Marshal(storage);   // {"version":1,"workspaceRoot":...}
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "packages/base/json_record.h"

namespace pluvo::service::workspacepaths {

struct DesktopStorage {
  int64_t version = 1;
  std::string workspace_root;
  std::string scope;  // StorageScope of the root
  std::string session_data;
  std::string renderer_profile;
  std::string browser_root;
  std::string browser_profile;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("version", &DesktopStorage::version),
                      json::Field("workspaceRoot", &DesktopStorage::workspace_root),
                      json::Field("scope", &DesktopStorage::scope),
                      json::Field("sessionData", &DesktopStorage::session_data),
                      json::Field("rendererProfile", &DesktopStorage::renderer_profile),
                      json::Field("browserRoot", &DesktopStorage::browser_root),
                      json::Field("browserProfile", &DesktopStorage::browser_profile));

  bool operator==(const DesktopStorage&) const = default;
};

}  // namespace pluvo::service::workspacepaths
