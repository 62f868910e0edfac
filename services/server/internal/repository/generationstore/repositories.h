// Repositories of the generation tables: preferences, list assets, notifications, provider
// sessions, tasks.
// Each repository holds the database handle it was built with and no other state; the
// operations of the task repository live in generation_task_repository.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/generationstore/generation_task_repository.h"
#include "services/server/internal/repository/generationstore/notification_repository.h"
#include "services/server/internal/repository/generationstore/store_models.h"

namespace pluvo::repository::generationstore {

// Generation preferences: workspace-wide ones in the settings database (per account in
// account scope), per-project ones (the project flag) in the workspace database. A
// preference is named by project, context ("studio" or "agent", exactly) and media kind
// ("all" or "video", exactly); anything else fails with ErrInvalidPreferenceOwnership.
//
//   auto prefs = settings.generation_preferences->ForAccount(account);
//   PLUVO_ASSIGN_OR_RETURN(auto row, prefs.GetGenerationPreference(ctx, "", "studio", "all"));
class GenerationPreferenceRepository {
 public:
  GenerationPreferenceRepository(std::shared_ptr<sqldb::Handle> db, bool per_project)
      : db_(std::move(db)), per_project_(per_project) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }
  bool per_project() const { return per_project_; }

  [[nodiscard]] GenerationPreferenceRepository ForAccount(std::string_view account_id) const;
  // The record-not-found error itself when there is no row.
  [[nodiscard]] Result<GenerationPreferenceModel> GetGenerationPreference(
      const Context& ctx, std::string_view project_id, std::string_view context,
      std::string_view media_kind) const;
  // Keeps the creation time of a stored row.
  [[nodiscard]] Error UpsertGenerationPreference(const Context& ctx, std::string_view project_id,
                                                 std::string_view context,
                                                 std::string_view media_kind,
                                                 GenerationPreferenceModel row) const;

 private:
  struct Target {
    std::string table;
    std::string key_column;  // owner_account_id, project_id or empty
    std::string key;
  };
  Result<Target> Resolve(const Context& ctx, std::string_view project_id, std::string_view context,
                         std::string_view media_kind) const;

  std::shared_ptr<sqldb::Handle> db_;
  bool per_project_ = false;
  std::string account_id_;
  bool account_scoped_ = false;
};

const Error& ErrInvalidPreferenceOwnership();

// Creation-candidate lists of a project: library assets collected per scope and kind.
class GenerationListAssetRepository {
 public:
  explicit GenerationListAssetRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // Newest first, then by asset id, each with its library asset.
  [[nodiscard]] Result<std::vector<GenerationListAssetModel>> List(
      const Context& ctx, GenerationListAssetScope scope) const;
  // The ids that were not on the list yet, in the given order; all or nothing.
  [[nodiscard]] Result<std::vector<std::string>> AddBatch(
      const Context& ctx, GenerationListAssetScope scope, std::string_view document_id,
      std::string_view section_id, const std::vector<std::string>& asset_ids) const;
  [[nodiscard]] Result<bool> Delete(const Context& ctx, GenerationListAssetScope scope,
                                    std::string_view asset_id) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

// Remote sessions of command-line providers, keyed by project, provider and provider
// account; every part of the key is required (ErrProviderSessionIdentityRequired).
class GenerationProviderSessionRepository {
 public:
  explicit GenerationProviderSessionRepository(std::shared_ptr<sqldb::Handle> db)
      : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  [[nodiscard]] Result<bool> HasProvider(const Context& ctx, std::string_view provider) const;
  // The record-not-found error itself when there is no row.
  [[nodiscard]] Result<GenerationProviderSessionModel> Get(const Context& ctx,
                                                           std::string_view project_id,
                                                           std::string_view provider,
                                                           std::string_view account_key) const;
  [[nodiscard]] Error Upsert(const Context& ctx, GenerationProviderSessionModel row) const;
  // Deleting nothing is no error.
  [[nodiscard]] Error Delete(const Context& ctx, std::string_view project_id,
                             std::string_view provider, std::string_view account_key) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

const Error& ErrProviderSessionIdentityRequired();

}  // namespace pluvo::repository::generationstore
