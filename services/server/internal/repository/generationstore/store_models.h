// The rows of the three small generation stores: model preferences, creation-candidate
// lists and the remote sessions of command-line providers.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "packages/base/time_text.h"
#include "packages/sqldb/row.h"
#include "services/server/internal/repository/generationstore/models.h"

namespace pluvo::repository::generationstore {

// The model defaults last chosen for one context ("studio", "agent") and media kind
// ("all", "video"). The JSON columns hold objects and default to "{}".
struct GenerationPreferenceModel {
  std::string context;
  std::string media_kind;
  std::string family_ids_json = "{}";
  std::string route_ids_json = "{}";
  std::string version_ids_json = "{}";
  std::string route_params_json = "{}";
  std::string style_preset_id;
  Time created_at;
  Time updated_at;

  static auto SqlColumns() {
    using M = GenerationPreferenceModel;
    return std::make_tuple(
        sqldb::Col("context", &M::context), sqldb::Col("media_kind", &M::media_kind),
        sqldb::Col("family_ids_json", &M::family_ids_json),
        sqldb::Col("route_ids_json", &M::route_ids_json),
        sqldb::Col("version_ids_json", &M::version_ids_json),
        sqldb::Col("route_params_json", &M::route_params_json),
        sqldb::Col("style_preset_id", &M::style_preset_id),
        sqldb::Col("created_at", &M::created_at), sqldb::Col("updated_at", &M::updated_at));
  }
};

// Names one creation-candidate list.
struct GenerationListAssetScope {
  std::string project_id;
  std::string scope_id;
  std::string kind;
};

// One asset on a creation-candidate list (`generation_list_assets`).
struct GenerationListAssetModel {
  std::string project_id;
  std::string scope_id;
  std::string kind;
  std::string asset_id;
  std::string document_id;
  std::string section_id;
  Time created_at;
  // Loaded by the listing.
  std::optional<AssetModel> asset;

  static auto SqlColumns() {
    using M = GenerationListAssetModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("scope_id", &M::scope_id),
        sqldb::Col("kind", &M::kind), sqldb::Col("asset_id", &M::asset_id),
        sqldb::Col("document_id", &M::document_id), sqldb::Col("section_id", &M::section_id),
        sqldb::Col("created_at", &M::created_at));
  }
};

// The remote session a command-line provider keeps per project, provider and provider
// account (`generation_provider_sessions`).
struct GenerationProviderSessionModel {
  std::string project_id;
  std::string provider;
  std::string account_key;
  std::string remote_session_id;
  std::string remote_session_name;
  Time created_at;
  Time updated_at;

  static auto SqlColumns() {
    using M = GenerationProviderSessionModel;
    return std::make_tuple(
        sqldb::Col("project_id", &M::project_id), sqldb::Col("provider", &M::provider),
        sqldb::Col("account_key", &M::account_key),
        sqldb::Col("remote_session_id", &M::remote_session_id),
        sqldb::Col("remote_session_name", &M::remote_session_name),
        sqldb::Col("created_at", &M::created_at), sqldb::Col("updated_at", &M::updated_at));
  }
};

}  // namespace pluvo::repository::generationstore
