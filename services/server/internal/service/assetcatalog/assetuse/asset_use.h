// The asset-use service: the contract for using library assets in a project or a
// document section. The library links assets to projects itself (SetProjects), so every
// request here is refused as read-only; the hooks stay for the assembly that wires them.
//
//   assetuse::Service use{.validate = ..., .append = ...};
//   Result<std::vector<assetuse::ResultItem>> items = use.Use(ctx, request);  // read-only
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_record.h"

namespace pluvo::service::assetcatalog::assetuse {

struct Target {
  std::string document_id;
  std::string section_id;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("documentId", &Target::document_id),
                      json::Field("sectionId", &Target::section_id));
};

struct Request {
  bool local_only = false;
  std::string operation_id;
  std::string source_project_id;
  std::string project_id;
  std::vector<std::string> asset_ids;
  std::optional<Target> target;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("localOnly", &Request::local_only, json::kOmitEmpty),
      json::Field("operationId", &Request::operation_id),
      json::Field("sourceProjectId", &Request::source_project_id, json::kOmitEmpty),
      json::Field("projectId", &Request::project_id), json::Field("assetIds", &Request::asset_ids),
      json::Field("target", &Request::target, json::kOmitEmpty));
};

struct ResultItem {
  std::string source_id;
  std::string asset_id;
  bool added = false;
  std::string error;
  // Internal to a use; never serialised.
  int64_t revision = 0;
  std::string content_hash;
  Error cause;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("sourceId", &ResultItem::source_id),
                      json::Field("assetId", &ResultItem::asset_id, json::kOmitEmpty),
                      json::Field("added", &ResultItem::added),
                      json::Field("error", &ResultItem::error, json::kOmitEmpty));
};

struct Result {
  std::vector<ResultItem> items;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("items", &Result::items));
};

struct Service {
  // The older catalog's scope resolver for a project.
  std::function<Error(const Context& ctx, std::string_view project_id)> resolve;
  // Makes the asset usable by the project (under the operation id) and reads it back.
  std::function<pluvo::Result<domain::CatalogRecord>(
      const Context& ctx, std::string_view project_id, std::string_view asset_id,
      std::string_view operation_id)>
      materialize;
  // The target project must be active and the target section must exist.
  std::function<Error(const Context& ctx, std::string_view project_id,
                      const std::optional<Target>& target)>
      validate;
  // Adds the asset to the section's creation candidates of its kind.
  std::function<Error(const Context& ctx, std::string_view project_id, const Target& target,
                      const domain::CatalogRecord& record)>
      append;

  // Always domain::ErrAssetLibraryReadOnly with no items; no hook is called.
  [[nodiscard]] pluvo::Result<std::vector<ResultItem>> Use(const Context& ctx,
                                                           const Request& request) const;
};

}  // namespace pluvo::service::assetcatalog::assetuse
