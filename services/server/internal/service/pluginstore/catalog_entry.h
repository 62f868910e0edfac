// The official plug-in catalog: one document listing, per plug-in, the package version
// offered to each platform. Installation compares a downloaded manifest's identity against
// its entry.
//
//   PLUVO_ASSIGN_OR_RETURN(OfficialCatalog catalog, manager.Catalog(ctx));
//   for (const CatalogEntry& entry : catalog.plugins) Show(entry.id, entry.version);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/generationengine/pluginrpc/ui.h"
#include "packages/modelplugins/pluginapi/contributions.h"

namespace pluvo::service::pluginstore {

struct CatalogEntry {
  std::optional<modelplugins::pluginapi::Contributions> contributions;
  std::optional<generationengine::pluginrpc::UI> ui;
  std::string id;
  std::string version;
  generationengine::pluginrpc::LocalizedText name;
  generationengine::pluginrpc::LocalizedText description;
  std::vector<std::string> capabilities;
  std::string platform;
  std::string arch;
  std::string url;
  std::string sha256;  // hexadecimal, in either letter case

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("contributions", &CatalogEntry::contributions, json::kOmitEmpty),
      json::Field("ui", &CatalogEntry::ui, json::kOmitEmpty), json::Field("id", &CatalogEntry::id),
      json::Field("version", &CatalogEntry::version), json::Field("name", &CatalogEntry::name),
      json::Field("description", &CatalogEntry::description),
      json::Field("capabilities", &CatalogEntry::capabilities),
      json::Field("platform", &CatalogEntry::platform), json::Field("arch", &CatalogEntry::arch),
      json::Field("url", &CatalogEntry::url), json::Field("sha256", &CatalogEntry::sha256));
};

// The accepted entries of the catalog document, in document order.
struct OfficialCatalog {
  int64_t schema_version = 0;
  std::vector<CatalogEntry> plugins;
};

}  // namespace pluvo::service::pluginstore
