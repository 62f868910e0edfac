// Stateless readers of the JSON files of an older per-project catalog, below its metadata
// directory (".quorvel-pluvo"). They take no lock: callers hold the catalog lock.
//
//   PLUVO_ASSIGN_OR_RETURN(domain::CatalogState state, metadata::State(root, scope));
//   PLUVO_ASSIGN_OR_RETURN(metadata::Snapshot snap, metadata::LoadSnapshot(ctx, root, scope));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_folder.h"
#include "services/server/internal/domain/catalog_link.h"
#include "services/server/internal/domain/catalog_operation.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/domain/catalog_scope.h"
#include "services/server/internal/domain/catalog_state.h"

namespace pluvo::service::assetcatalog::legacy::metadata {

inline constexpr std::string_view kMetadataDirName = ".quorvel-pluvo";
inline constexpr std::string_view kStateFileName = "asset-catalog-state.json";
inline constexpr std::string_view kLayoutFileName = "library-layout.json";
inline constexpr std::string_view kOperationsDirName = "asset-operations";

// One file a snapshot left out, with the reason.
struct Issue {
  std::string path;
  std::string reason;
  bool operator==(const Issue&) const = default;
};

struct Snapshot {
  domain::CatalogState state;
  std::vector<domain::CatalogRecord> records;  // in directory order
  std::vector<domain::CatalogFolder> folders;
  std::vector<domain::CatalogLink> links;
  std::vector<Issue> issues;
};

// Reads path (missing refused), decodes it (unknown keys ignored; a fault is "invalid
// catalog data: <path>: <cause>") and answers the value's own validation.
[[nodiscard]] Error Read(const ConfinedRoot& root, std::string_view path,
                         domain::CatalogState* out);
[[nodiscard]] Error Read(const ConfinedRoot& root, std::string_view path,
                         domain::CatalogRecord* out);
[[nodiscard]] Error Read(const ConfinedRoot& root, std::string_view path,
                         domain::CatalogFolder* out);
[[nodiscard]] Error Read(const ConfinedRoot& root, std::string_view path, domain::CatalogLink* out);
[[nodiscard]] Error Read(const ConfinedRoot& root, std::string_view path,
                         domain::CatalogOperation* out);

// The state file; one of another scope is "catalog conflict".
[[nodiscard]] Result<domain::CatalogState> State(const ConfinedRoot& root,
                                                 const domain::CatalogScope& scope);

// One record by id: an id that breaks the id rule is "invalid catalog data" before any
// read, a missing file "catalog record not found", another id or scope inside "catalog
// conflict".
[[nodiscard]] Error Record(const ConfinedRoot& root, const domain::CatalogScope& scope,
                           std::string_view id, domain::CatalogRecord* out);

// The state and every readable record, folder and link; unreadable files become issues
// and never end the load.
[[nodiscard]] Result<Snapshot> LoadSnapshot(const Context& ctx, const ConfinedRoot& root,
                                            const domain::CatalogScope& scope);

}  // namespace pluvo::service::assetcatalog::legacy::metadata
