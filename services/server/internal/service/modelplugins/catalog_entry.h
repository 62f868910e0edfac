// One package version listed by the official plug-in catalog; installation compares the
// downloaded manifest's identity against it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "packages/generation/pluginrpc/ui.h"
#include "packages/modelplugins/pluginapi/contributions.h"

namespace pluvo::service::modelplugins {

struct CatalogEntry {
  std::optional<::pluvo::modelplugins::pluginapi::Contributions> contributions;
  std::optional<generation::pluginrpc::UI> ui;
  std::string id;
  std::string version;
  generation::pluginrpc::LocalizedText name;
  generation::pluginrpc::LocalizedText description;
  std::vector<std::string> capabilities;
  std::string platform;
  std::string arch;
  std::string url;
  std::string sha256;
};

}  // namespace pluvo::service::modelplugins
