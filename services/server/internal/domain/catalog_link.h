// Uses of assets: a link says which document, generation task, selection, list or
// project reference uses an asset; a prepared use is one that a catalog operation
// reserves before its owner exists. CatalogUseID gives every use a deterministic id, so
// writing the same use twice addresses the same row.
//
//   domain::CatalogLink link;
//   link.kind = "generation-output"; link.owner_id = task_id; link.slot_index = 2; ...
//   link.id = domain::CatalogUseID(link.scope.kind, link.scope.id, link.kind, link.owner_id,
//                                  link.slot_index);
//   PLUVO_TRY(link.Validate());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "services/server/internal/domain/catalog_record.h"
#include "services/server/internal/domain/catalog_scope.h"

namespace pluvo::domain {

// Link kinds.
inline constexpr std::string_view kLinkDocumentBinding = "document-binding";
inline constexpr std::string_view kLinkGenerationInput = "generation-input";
inline constexpr std::string_view kLinkGenerationOutput = "generation-output";
inline constexpr std::string_view kLinkGenerationList = "generation-list";
inline constexpr std::string_view kLinkProjectReference = "project-reference";
inline constexpr std::string_view kLinkSelectedResource = "selected-resource";

// States of a prepared use.
inline constexpr std::string_view kPreparedUsePreparing = "preparing";
inline constexpr std::string_view kPreparedUseReleased = "released";
inline constexpr std::string_view kPreparedUseRetained = "retained";

struct CatalogLink {
  int schema_version = 0;
  int64_t revision = 0;
  std::string id;
  CatalogScope scope;
  std::string asset_id;
  std::string kind;
  std::string owner_id;
  std::string document_id;
  std::string section_id;
  std::string scope_id;
  std::string resource_type;
  std::string media_kind;
  bool selected = false;
  std::string source_type;
  std::string source_task_id;
  std::string source_document_id;
  std::string source_section_version_id;
  std::string identity_key;
  std::string resource_id;
  std::string resource_title;
  std::string label;
  std::string parent_id;
  std::string folder_id;
  int slot_index = 0;  // negative only for "selected-resource"
  int sort_order = 0;
  bool removed = false;  // the use has ended; the row stays
  std::vector<CatalogOrigin> origins;
  std::string created_at;
  std::string updated_at;

  // The header rule, then the owner, then the rule of the link's kind.
  [[nodiscard]] Error Validate() const;

  bool operator==(const CatalogLink&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("schemaVersion", &CatalogLink::schema_version),
      json::Field("revision", &CatalogLink::revision), json::Field("id", &CatalogLink::id),
      json::Field("scope", &CatalogLink::scope), json::Field("assetId", &CatalogLink::asset_id),
      json::Field("kind", &CatalogLink::kind), json::Field("ownerId", &CatalogLink::owner_id),
      json::Field("documentId", &CatalogLink::document_id, json::kOmitEmpty),
      json::Field("sectionId", &CatalogLink::section_id, json::kOmitEmpty),
      json::Field("scopeId", &CatalogLink::scope_id, json::kOmitEmpty),
      json::Field("resourceType", &CatalogLink::resource_type, json::kOmitEmpty),
      json::Field("mediaKind", &CatalogLink::media_kind, json::kOmitEmpty),
      json::Field("selected", &CatalogLink::selected),
      json::Field("sourceType", &CatalogLink::source_type, json::kOmitEmpty),
      json::Field("sourceTaskId", &CatalogLink::source_task_id, json::kOmitEmpty),
      json::Field("sourceDocumentId", &CatalogLink::source_document_id, json::kOmitEmpty),
      json::Field("sourceSectionVersionId", &CatalogLink::source_section_version_id,
                  json::kOmitEmpty),
      json::Field("identityKey", &CatalogLink::identity_key, json::kOmitEmpty),
      json::Field("resourceId", &CatalogLink::resource_id, json::kOmitEmpty),
      json::Field("resourceTitle", &CatalogLink::resource_title, json::kOmitEmpty),
      json::Field("label", &CatalogLink::label, json::kOmitEmpty),
      json::Field("parentId", &CatalogLink::parent_id, json::kOmitEmpty),
      json::Field("folderId", &CatalogLink::folder_id, json::kOmitEmpty),
      json::Field("slotIndex", &CatalogLink::slot_index),
      json::Field("sortOrder", &CatalogLink::sort_order),
      json::Field("removed", &CatalogLink::removed),
      json::Field("origins", &CatalogLink::origins, json::kOmitEmpty),
      json::Field("createdAt", &CatalogLink::created_at, json::kOmitEmpty),
      json::Field("updatedAt", &CatalogLink::updated_at, json::kOmitEmpty));
};

// A use that a catalog operation prepares for its result before the owner exists.
struct CatalogPreparedUse {
  std::string id;
  std::string owner_kind;
  std::string owner_id;
  std::string execution_id;
  std::string state;

  // A catalog id, an owner kind and id that are not blank, and a known state; any
  // failure is ErrInvalidCatalogData itself.
  [[nodiscard]] Error Validate() const;

  bool operator==(const CatalogPreparedUse&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &CatalogPreparedUse::id),
      json::Field("ownerKind", &CatalogPreparedUse::owner_kind),
      json::Field("ownerId", &CatalogPreparedUse::owner_id),
      json::Field("executionId", &CatalogPreparedUse::execution_id, json::kOmitEmpty),
      json::Field("state", &CatalogPreparedUse::state));
};

// The request of a copy of a library asset into a project: the use id of the copy, with the
// folder and role it asks for.
struct ProjectAssetCopyRequest {
  std::string operation_id;
  std::string folder_id;
  std::string role;
};

// "use-" + the first 20 bytes of SHA-256(scope kind ":" scope id NUL kind NUL owner id
// NUL slot) as 40 hex digits. The slot counts only for "generation-input" and
// "generation-output"; every other kind uses slot 0. Also used with the copy kinds of
// the generation task store.
[[nodiscard]] std::string CatalogUseID(std::string_view scope_kind, std::string_view scope_id,
                                       std::string_view kind, std::string_view owner_id,
                                       int64_t slot_index);

}  // namespace pluvo::domain
