// HostedRecordRepository: what a hosted deployment on PostgreSQL keeps in its database
// instead of below one instance's workspace directory, so that every instance of the
// deployment, wherever its directory is, reads the same: the deployment's workspace id
// (`deployment_workspace`, one row made by the first start), each project's manifest
// (`project_manifests`, gone with its project) and the records of idempotent project
// operations (`project_operation_records`). The texts are stored as given.
//
//   projects::HostedRecordRepository records(db);
//   PLUVO_ASSIGN_OR_RETURN(std::string id, records.EnsureWorkspaceID(ctx, "workspace-a"));
//   PLUVO_TRY(records.PutManifest(ctx, project_id, encoded));
//   PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> m, records.GetManifest(ctx, project_id));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"

namespace pluvo::repository::projects {

class HostedRecordRepository {
 public:
  explicit HostedRecordRepository(std::shared_ptr<sqldb::Handle> db);

  // The deployment's workspace id: the stored one, or candidate (trimmed) when none is
  // stored yet, which is then stored. Concurrent first starts agree on one of theirs.
  [[nodiscard]] Result<std::string> EnsureWorkspaceID(const Context& ctx,
                                                      std::string_view candidate) const;

  // nullopt when the project has no stored manifest.
  [[nodiscard]] Result<std::optional<std::string>> GetManifest(const Context& ctx,
                                                               std::string_view project_id) const;
  // Inserts or replaces; the project must be registered.
  [[nodiscard]] Error PutManifest(const Context& ctx, std::string_view project_id,
                                  std::string_view manifest_json) const;
  // The same on a transaction the caller runs.
  [[nodiscard]] static Error PutManifestOn(const Context& ctx, sqldb::Handle& db,
                                           std::string_view project_id,
                                           std::string_view manifest_json);

  // nullopt when no operation with that key was recorded.
  [[nodiscard]] Result<std::optional<std::string>> GetOperation(const Context& ctx,
                                                                std::string_view key_digest) const;
  [[nodiscard]] Error PutOperation(const Context& ctx, std::string_view key_digest,
                                   std::string_view record_json) const;

 private:
  Result<std::optional<std::string>> GetText(const Context& ctx, std::string_view sql,
                                             std::string_view key) const;

  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::projects
