// The per-scope state of the asset catalog: whether the catalog is usable, whether its
// layout exists and which catalog operation is in progress. Stored as a JSON file of the
// asset library and validated whenever it is written or read back.
//
//   domain::CatalogState s{.schema_version = domain::kCatalogSchemaVersion, .revision = 1,
//                          .scope = scope, .status = "active"};
//   PLUVO_TRY(s.Validate());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "services/server/internal/domain/catalog_scope.h"

namespace pluvo::domain {

inline constexpr std::string_view kCatalogStateActive = "active";
inline constexpr std::string_view kCatalogStateConflict = "conflict";
inline constexpr std::string_view kCatalogStateInactive = "inactive";
inline constexpr std::string_view kCatalogStateMigrating = "migrating";
inline constexpr std::string_view kCatalogStateRecovering = "recovering";

struct CatalogState {
  bool layout_initialized = false;
  int schema_version = 0;
  int64_t revision = 0;
  CatalogScope scope;
  std::string status;
  std::string sync_status;  // the library's own; not checked here
  std::string checkpoint;   // the library's own; not checked here
  std::string active_operation_id;
  bool rebuilding = false;

  // The header rule with the scope id as the id, a catalog id as the active operation
  // (ErrInvalidCatalogData itself), then a known status ("scope status").
  [[nodiscard]] Error Validate() const;

  bool operator==(const CatalogState&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("layoutInitialized", &CatalogState::layout_initialized, json::kOmitEmpty),
      json::Field("schemaVersion", &CatalogState::schema_version),
      json::Field("revision", &CatalogState::revision), json::Field("scope", &CatalogState::scope),
      json::Field("status", &CatalogState::status),
      json::Field("syncStatus", &CatalogState::sync_status, json::kOmitEmpty),
      json::Field("checkpoint", &CatalogState::checkpoint, json::kOmitEmpty),
      json::Field("activeOperationId", &CatalogState::active_operation_id, json::kOmitEmpty),
      json::Field("rebuilding", &CatalogState::rebuilding, json::kOmitEmpty));
};

}  // namespace pluvo::domain
