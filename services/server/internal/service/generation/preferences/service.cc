/*
 * Keeps one preference row per scope and merges several scopes into a project's defaults. A scope
 * text is trimmed, resolved into a project id, context and media kind, and that target picks the
 * repository and the row. Writes clean the maps and store them as JSON; reads decode that JSON and
 * clean it again. Reads hold a shared lock and writes an exclusive one, on a mutex that account
 * copies share. The merge reads through GetPreference, so it follows the same path as a single
 * read.
 */
#include "services/server/internal/service/generation/preferences/service.h"

#include <mutex>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"

namespace pluvo::service::generation::preferences {

using domain::generationrecords::GenerationKindChoices;
using domain::generationrecords::GenerationPreferenceRecord;
using domain::generationrecords::GenerationRouteParams;
using repository::generationstore::GenerationPreferenceModel;
using repository::generationstore::GenerationPreferenceRepository;

namespace {

// Resolve strips this suffix and ForProject appends it, so both must keep using the same text.
constexpr std::string_view kVideoSuffix = ":video";

// Blank input falls back to the studio scope: "  " gives "studio", " agent " gives "agent". The
// result is also the scope id shown in the returned record.
std::string TrimmedScope(std::string_view scope_id) {
  std::string scope = strings::TrimSpaceCopy(scope_id);
  return scope.empty() ? "studio" : scope;
}

// A blank value drops its key, so {" image ": " a ", "video": ""} becomes {"image": "a"}. Keys
// that are equal once trimmed collapse into one, and the last one visited wins.
GenerationKindChoices CompactChoices(const GenerationKindChoices& choices) {
  GenerationKindChoices out;
  for (const auto& [key, value] : choices) {
    std::string k = strings::TrimSpaceCopy(key);
    std::string v = strings::TrimSpaceCopy(value);
    if (!k.empty() && !v.empty()) out[std::move(k)] = std::move(v);
  }
  return out;
}

// Only route ids are trimmed; the parameter values pass through unchanged. A route with an empty
// parameter object is left out.
GenerationRouteParams CompactRouteParams(const GenerationRouteParams& params) {
  GenerationRouteParams out;
  for (const auto& [route, values] : params) {
    std::string id = strings::TrimSpaceCopy(route);
    if (!id.empty() && !values.empty()) out[std::move(id)] = values;
  }
  return out;
}

// Leaves both times empty, which UpsertPreference takes as the sign that the scope has no row yet.
GenerationPreferenceRecord EmptyRecord(const std::string& scope) {
  GenerationPreferenceRecord record;
  record.session_id = scope::SessionIDFromScopeID(scope);
  record.scope_id = scope;
  return record;
}

// One column that fails to decode fails the whole record; no partly filled record is returned.
Result<GenerationPreferenceRecord> RecordFromRow(const std::string& scope,
                                                 const GenerationPreferenceModel& row) {
  GenerationPreferenceRecord record = EmptyRecord(scope);
  record.style_preset_id = row.style_preset_id;
  record.created_at = domain::StringFromTime(row.created_at);
  record.updated_at = domain::StringFromTime(row.updated_at);
  PLUVO_TRY(
      domain::generationrecords::DecodeGenerationJSON(row.family_ids_json, &record.family_ids));
  PLUVO_TRY(domain::generationrecords::DecodeGenerationJSON(row.route_ids_json, &record.route_ids));
  PLUVO_TRY(
      domain::generationrecords::DecodeGenerationJSON(row.version_ids_json, &record.version_ids));
  PLUVO_TRY(
      domain::generationrecords::DecodeGenerationJSON(row.route_params_json, &record.route_params));
  // Cleaned on reading too, so blank entries in a stored row never reach the caller or the merge
  // in ForProject.
  record.family_ids = CompactChoices(record.family_ids);
  record.route_ids = CompactChoices(record.route_ids);
  record.version_ids = CompactChoices(record.version_ids);
  record.route_params = CompactRouteParams(record.route_params);
  return record;
}

}  // namespace

// The static is built on the first call, and later calls return the same object.
const Error& ErrInvalidScope() {
  static const Error err =
      Sentinel("invalid generation preference scope", ErrorKind::kInvalidInput);
  return err;
}

const Error& ErrRepositoryNil() {
  static const Error err = Sentinel("generation preference repository is nil");
  return err;
}

// The mutex sits behind a shared pointer, which keeps the service copyable and lets its copies
// lock together.
Service::Service(std::optional<GenerationPreferenceRepository> global,
                 std::optional<GenerationPreferenceRepository> projects, Error construction_error)
    : mu_(std::make_shared<std::shared_mutex>()),
      global_(std::move(global)),
      projects_(std::move(projects)),
      init_err_(std::move(construction_error)),
      now_([] { return Time::Now(); }) {
  // A construction error passed in takes precedence over the missing repository error. Afterwards
  // an unset init_err_ means both repositories are present, which RepositoryFor relies on.
  if (!init_err_ && (!global_.has_value() || !projects_.has_value()))
    init_err_ = ErrRepositoryNil();
}

// The copy also carries the construction error and the current clock, so a failed service stays
// failed, and a clock set later on one does not reach the other.
Service Service::ForAccount(std::string_view account_id) const {
  Service copy = *this;
  if (copy.global_.has_value()) copy.global_ = copy.global_->ForAccount(account_id);
  if (copy.projects_.has_value()) copy.projects_ = copy.projects_->ForAccount(account_id);
  return copy;
}

// The suffix comes off first, so the remaining text is matched the same way for both media kinds.
// "agent:video" gives context "agent", kind "video" and no project id; "studio" gives context
// "studio" and kind "all".
Result<Service::Target> Service::Resolve(std::string_view scope) const {
  Target target{.context = "studio", .media_kind = "all"};
  std::string_view rest = scope;
  if (rest.ends_with(kVideoSuffix)) {
    rest.remove_suffix(kVideoSuffix.size());
    target.media_kind = "video";
  }
  if (rest == "studio" || rest == "agent") {
    target.context = std::string(rest);
    return target;
  }
  // Project targets keep the default context "studio". An empty id must be refused here, because
  // RepositoryFor would read it as the global repository and the call would touch the studio row.
  target.project_id = scope::GenerationProjectIDFromScopeID(rest);
  if (target.project_id.empty()) return ErrInvalidScope();
  return target;
}

// Dereferences without a check, so callers must have tested init_err_ first.
const GenerationPreferenceRepository& Service::RepositoryFor(const Target& target) const {
  return target.project_id.empty() ? *global_ : *projects_;
}

Result<GenerationPreferenceRecord> Service::GetPreference(const Context& ctx,
                                                          std::string_view scope_id) const {
  PLUVO_TRY(init_err_);
  const std::string scope = TrimmedScope(scope_id);
  PLUVO_ASSIGN_OR_RETURN(Target target, Resolve(scope));
  // The lambda limits the shared lock to the repository call; decoding runs after it is released.
  Result<GenerationPreferenceModel> row = [&] {
    std::shared_lock lock(*mu_);
    return RepositoryFor(target).GetGenerationPreference(ctx, target.project_id, target.context,
                                                         target.media_kind);
  }();
  if (!row.ok()) {
    // A missing row is a normal answer; every other repository error goes back to the caller.
    if (repository::IsRecordNotFound(row.error())) return EmptyRecord(scope);
    return row.error();
  }
  return RecordFromRow(scope, *row);
}

// Replaces the row rather than merging into it: a key absent from the arguments is gone
// afterwards. The returned record is built from the cleaned arguments, not read back.
Result<GenerationPreferenceRecord> Service::UpsertPreference(
    const Context& ctx, std::string_view scope_id, const GenerationKindChoices& family_ids,
    const GenerationKindChoices& route_ids, const GenerationKindChoices& version_ids,
    const GenerationRouteParams& route_params, std::string_view style_preset_id) const {
  PLUVO_TRY(init_err_);
  const std::string scope = TrimmedScope(scope_id);
  GenerationPreferenceRecord record = EmptyRecord(scope);
  record.family_ids = CompactChoices(family_ids);
  record.route_ids = CompactChoices(route_ids);
  record.version_ids = CompactChoices(version_ids);
  record.route_params = CompactRouteParams(route_params);
  record.style_preset_id = strings::TrimSpaceCopy(style_preset_id);
  // Taken once, so a first write gets equal creation and update times.
  const Time now = now_();

  // Read before the exclusive lock: concurrent writes of one scope both succeed, the later
  // one wins, and the repository keeps the stored creation time either way.
  PLUVO_ASSIGN_OR_RETURN(GenerationPreferenceRecord current, GetPreference(ctx, scope));
  const Time created = strings::TrimSpace(current.created_at).empty()
                           ? now
                           : domain::TimeFromString(current.created_at);

  // Encoded before the lock is taken, so an encoding error returns with the stored row untouched.
  GenerationPreferenceModel row;
  PLUVO_ASSIGN_OR_RETURN(row.family_ids_json, json::MarshalChecked(record.family_ids));
  PLUVO_ASSIGN_OR_RETURN(row.route_ids_json, json::MarshalChecked(record.route_ids));
  PLUVO_ASSIGN_OR_RETURN(row.version_ids_json, json::MarshalChecked(record.version_ids));
  PLUVO_ASSIGN_OR_RETURN(row.route_params_json,
                         json::MarshalChecked(record.route_params, json::kSortKeys));
  row.style_preset_id = record.style_preset_id;
  row.created_at = created;
  row.updated_at = now;

  // GetPreference locks this same mutex, which one thread may not lock twice, so the read above
  // cannot move below this line.
  std::unique_lock lock(*mu_);
  PLUVO_ASSIGN_OR_RETURN(Target target, Resolve(scope));
  PLUVO_TRY(RepositoryFor(target).UpsertGenerationPreference(ctx, target.project_id, target.context,
                                                             target.media_kind, std::move(row)));
  record.created_at = domain::StringFromTime(created);
  record.updated_at = domain::StringFromTime(now);
  return record;
}

// Choices merge key by key: if studio maps "v1" to "r1" and the project maps "v1" to "r2", the
// result holds "r2", while studio's other keys remain. The merged record has no scope id, session
// id or times.
std::pair<GenerationPreferenceRecord, bool> Service::ForProject(const Context& ctx,
                                                                std::string_view project_id) const {
  GenerationPreferenceRecord merged;
  // The order is the precedence, weakest first; project scopes are appended last and so override
  // the shared ones.
  std::vector<std::string> scopes = {"studio", "agent", "agent:video"};
  const std::string project = scope::GenerationProjectIDForRequest(project_id, "");
  if (!project.empty()) {
    const std::string project_scope = scope::ScopeIDForSessionID(project);
    scopes.push_back(project_scope);
    scopes.push_back(project_scope + std::string(kVideoSuffix));
  }
  for (const std::string& scope : scopes) {
    Result<GenerationPreferenceRecord> record = GetPreference(ctx, scope);
    // If the service itself failed to construct, every read is skipped and the result is an empty
    // record with false.
    if (!record.ok()) continue;
    for (const auto& [k, v] : record->family_ids) merged.family_ids[k] = v;
    for (const auto& [k, v] : record->route_ids) merged.route_ids[k] = v;
    for (const auto& [k, v] : record->version_ids) merged.version_ids[k] = v;
    // A route's parameters are one choice: a later scope's object replaces it whole.
    for (const auto& [k, v] : record->route_params) merged.route_params[k] = v;
    // A blank preset does not clear one set by an earlier scope.
    if (!record->style_preset_id.empty()) merged.style_preset_id = record->style_preset_id;
  }
  // Worked out before the return moves merged away.
  const bool found = !merged.style_preset_id.empty() || !merged.family_ids.empty() ||
                     !merged.route_ids.empty() || !merged.version_ids.empty() ||
                     !merged.route_params.empty();
  return {std::move(merged), found};
}

}  // namespace pluvo::service::generation::preferences
