// The generation preferences of each place of work: per scope the model family of each
// kind, the version of each family, the route of each version, the parameter values of
// each route and a style preset. Scopes are "studio", "agent" and "project-<project id>",
// each also with ":video"; the studio and agent rows live in the workspace-wide (or
// account) table, project rows in the project table. ForProject merges studio, agent,
// agent video and the project's own rows into a project's effective defaults.
//
//   preferences::Service prefs(global_repo, project_repo);
//   PLUVO_ASSIGN_OR_RETURN(auto record, prefs.UpsertPreference(ctx, "agent:video", families,
//                                                              routes, versions, params, ""));
//   auto [merged, found] = prefs.ForProject(ctx, "project-a1");
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/domain/generationrecords/preference_bodies.h"
#include "services/server/internal/repository/generationstore/repositories.h"

namespace pluvo::service::generation::preferences {

// "invalid generation preference scope" and "generation preference repository is nil".
const Error& ErrInvalidScope();
const Error& ErrRepositoryNil();

class Service {
 public:
  // Either repository may be missing, which fails every call; so does a construction
  // error of the repositories.
  Service(std::optional<repository::generationstore::GenerationPreferenceRepository> global,
          std::optional<repository::generationstore::GenerationPreferenceRepository> projects,
          Error construction_error = Error());

  // A copy that reads and writes the account's own rows; it shares this service's lock.
  [[nodiscard]] Service ForAccount(std::string_view account_id) const;

  // The record of one scope (blank is "studio"); a scope never written reads as empty maps
  // without times.
  [[nodiscard]] Result<domain::generationrecords::GenerationPreferenceRecord> GetPreference(
      const Context& ctx, std::string_view scope_id) const;
  // Replaces the scope's maps and style preset; blank ids, values and empty parameter
  // objects are dropped. The creation time of an existing row stays.
  [[nodiscard]] Result<domain::generationrecords::GenerationPreferenceRecord> UpsertPreference(
      const Context& ctx, std::string_view scope_id,
      const domain::generationrecords::GenerationKindChoices& family_ids,
      const domain::generationrecords::GenerationKindChoices& route_ids,
      const domain::generationrecords::GenerationKindChoices& version_ids,
      const domain::generationrecords::GenerationRouteParams& route_params,
      std::string_view style_preset_id) const;
  // The project's effective preferences and whether anything is set. Scopes that cannot be
  // read are skipped.
  [[nodiscard]] std::pair<domain::generationrecords::GenerationPreferenceRecord, bool> ForProject(
      const Context& ctx, std::string_view project_id) const;

  // The clock of creation and update times; the wall clock unless a test sets one.
  void SetClockForTesting(std::function<Time()> now) { now_ = std::move(now); }

 private:
  struct Target {
    std::string project_id;  // empty for the global repository
    std::string context;     // "studio" or "agent"
    std::string media_kind;  // "all" or "video"
  };
  Result<Target> Resolve(std::string_view scope) const;
  const repository::generationstore::GenerationPreferenceRepository& RepositoryFor(
      const Target& target) const;

  std::shared_ptr<std::shared_mutex> mu_;
  std::optional<repository::generationstore::GenerationPreferenceRepository> global_;
  std::optional<repository::generationstore::GenerationPreferenceRepository> projects_;
  Error init_err_;
  std::function<Time()> now_;
};

}  // namespace pluvo::service::generation::preferences
