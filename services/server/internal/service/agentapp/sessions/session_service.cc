/*
 * Keeps agent sessions and their runs in a map guarded by mu_, with an optional repository behind
 * it. The entry methods trim ids, take the lock and call the Locked helpers, which expect it held.
 * A session enters the map from its row or through Create; runs and their cancel functions live in
 * the map alone. StartRun opens a run, BindEngineState may attach an engine to it, and FinishRun
 * or CancelRun ends it. Changes to a session's state go to the map first and then to its row;
 * archive and delete go the other way.
 */
#include "services/server/internal/service/agentapp/sessions/session_service.h"

#include <algorithm>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/service/agentcontracts/run_status.h"

namespace pluvo::service::agentapp::sessions {
namespace {

using repository::agents::AgentSessionModel;

std::string Trim(std::string_view text) { return strings::TrimSpaceCopy(text); }

// Empty means no status was recorded, which is neither live nor terminal. Any other status outside
// the terminal list counts as live, "waiting" as much as one this code does not know.
bool IsLiveRunStatus(std::string_view status) {
  return !status.empty() && !IsTerminalRunStatus(status);
}

// A row's status says a run is live; rows carry no run of this process.
bool RowRunning(const AgentSessionModel& row) {
  // The terminal list matches exactly, so a padded "completed " would read as live without the
  // trim.
  const std::string status = Trim(row.last_status);
  return !status.empty() && !IsTerminalRunStatus(status);
}

// Describes the run alone. Project and route stay empty here; StatusLocked fills them in from the
// session, while FinishRun returns the result as it is.
AgentSessionStatus StatusFromRun(const std::string& session_id, const AgentRun& run) {
  AgentSessionStatus status;
  status.session_id = session_id;
  status.run_id = Trim(run.run_id);
  status.running = !IsTerminalRunStatus(run.status);
  status.last_status = run.status;
  status.last_message = run.message;
  return status;
}

}  // namespace

// Here and in the functions below, the error is built on the first call and the same object is
// handed out after that, so callers can test for it with Is.
const Error& ErrAgentSessionNotFound() {
  static const Error err = Sentinel("agent session not found");
  return err;
}
const Error& ErrAgentSessionProjectMismatch() {
  static const Error err = Sentinel("agent session project mismatch");
  return err;
}
const Error& ErrAgentSessionActiveRun() {
  static const Error err = Sentinel("agent session already has an active run");
  return err;
}
const Error& ErrAgentSessionBindingChanged() {
  static const Error err = Sentinel("agent session engine binding changed");
  return err;
}
const Error& ErrIncompleteAgentEngineBinding() {
  static const Error err = Sentinel("binding Agent engine: incomplete engine binding");
  return err;
}
const Error& ErrAgentRunNotFound() {
  static const Error err = Sentinel("run not found");
  return err;
}
const Error& ErrUnsupportedAgentSessionLifecycle() {
  static const Error err = Sentinel("unsupported agent session lifecycle");
  return err;
}

// Expects trimmed, lower-case names. "paused" ends a run too, so a paused run does not hold up
// StartRun, archive or delete.
bool IsTerminalRunStatus(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled" ||
         status == "interrupted" || status == "paused" || status == "finished";
}

// Looks at the runs started in this process, not at last_status: a session just loaded from its
// row has no runs and gives false even if the row says "running".
bool SessionService::CachedSession::HasLiveRun() const {
  for (const auto& [id, run] : runs) {
    if (IsLiveRunStatus(run.status)) return true;
  }
  return false;
}

// Engine, engine session and instruction digest must all be present; the route may be empty, and
// StatusLocked then supplies a default.
bool SessionService::CachedSession::HasBinding() const {
  return !Trim(engine_id).empty() && !Trim(engine_session_id).empty() &&
         !Trim(engine_instruction_digest).empty();
}

SessionService::SessionService(std::shared_ptr<repository::agents::AgentSessionRepository> repo)
    : repo_(std::move(repo)) {}

std::optional<SessionService::CachedSession> SessionService::LoadLocked(
    const Context& ctx, const std::string& session_id) const {
  if (!repo_ || session_id.empty()) return std::nullopt;
  Result<AgentSessionModel> row = repo_->GetAgentSession(ctx, session_id);
  // A failed read and an archived row look the same to callers: no session. That keeps archived
  // sessions out of the map and so closed to StartRun.
  if (!row.ok() || row->archived_at) return std::nullopt;
  // The project id is trimmed because the cache scans compare it directly; the other texts are
  // kept as stored. No run or root run id is taken from the row.
  return CachedSession{.project_id = Trim(row->project_id),
                       .title = row->title,
                       .engine_id = row->engine_id,
                       .engine_session_id = row->engine_session_id,
                       .engine_instruction_digest = row->engine_instruction_digest,
                       .engine_runtime_route = row->engine_runtime_route,
                       .last_status = row->last_status,
                       .last_message = row->last_message};
}

// Returns the cached session, loading it on a miss; a failed load is not remembered, so the next
// call asks the repository again. The pointer is good only while mu_ is held, since archive and
// delete erase the entry and CancelRun may replace it.
SessionService::CachedSession* SessionService::FindLocked(const Context& ctx,
                                                          const std::string& session_id) {
  if (session_id.empty()) return nullptr;
  if (auto it = sessions_.find(session_id); it != sessions_.end()) return &it->second;
  std::optional<CachedSession> loaded = LoadLocked(ctx, session_id);
  if (!loaded) return nullptr;
  return &sessions_.emplace(session_id, std::move(*loaded)).first->second;
}

Error SessionService::PersistLocked(const Context& ctx, const std::string& session_id,
                                    const CachedSession& s) const {
  // Without a repository the service works from memory alone, and a write counts as done.
  if (!repo_) return Error();
  AgentSessionModel row;
  row.session_id = Trim(session_id);
  row.project_id = Trim(s.project_id);
  row.title = Trim(s.title);
  row.engine_id = Trim(s.engine_id);
  row.engine_session_id = Trim(s.engine_session_id);
  row.engine_instruction_digest = Trim(s.engine_instruction_digest);
  row.engine_runtime_route = Trim(s.engine_runtime_route);
  row.last_status = Trim(s.last_status);
  row.last_message = Trim(s.last_message);
  // Every write stamps the row with the current time, a title or binding change included.
  row.updated_at = Time::Now();
  return repo_->UpsertAgentSession(ctx, row);
}

AgentSessionStatus SessionService::StatusLocked(const std::string& session_id,
                                                const CachedSession& s) const {
  std::string route;
  // The route is reported only for a bound session: unbound gives an empty route, bound without a
  // route gives "official".
  if (s.HasBinding()) {
    route = Trim(s.engine_runtime_route);
    if (route.empty()) route = "official";
  }
  const std::string root = Trim(s.last_root_run_id);
  // The root run may be unknown here, as after a load from the row; the session's own fields then
  // make up the status below.
  if (auto it = s.runs.find(root); !root.empty() && it != s.runs.end()) {
    AgentSessionStatus status = StatusFromRun(session_id, it->second);
    status.project_id = s.project_id;
    status.runtime_route = route;
    // The session is running while any of its runs is live, even when the root run has ended.
    status.running = s.HasLiveRun();
    // The session's last status wins over the root run's, since FinishRun records there whichever
    // run ended last. If the root is "completed" and another run then fails, the answer is
    // "failed".
    if (!s.last_status.empty()) {
      status.last_status = s.last_status;
      status.last_message = s.last_message;
    }
    return status;
  }
  AgentSessionStatus status;
  status.session_id = session_id;
  status.project_id = s.project_id;
  status.run_id = root;
  status.running = s.HasLiveRun();
  status.last_status = s.last_status;
  status.last_message = s.last_message;
  status.runtime_route = route;
  return status;
}

// Does nothing for an empty id or a session that exists. FindLocked also looks in the repository,
// so a stored session that is not cached yet keeps its title and binding instead of being
// overwritten by a blank one.
void SessionService::Create(const Context& ctx, std::string_view session_id,
                            std::string_view project_id) {
  const std::string id = Trim(session_id);
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  if (FindLocked(ctx, id)) return;
  CachedSession& s = sessions_[id];
  s.project_id = Trim(project_id);
  // A failed write is ignored: the session is usable from the map, and a later write sends the
  // whole record again.
  PersistLocked(ctx, id, s).Ignore();
}

AgentSessionStatus SessionService::Status(const Context& ctx, std::string_view session_id) {
  const std::string id = Trim(session_id);
  std::lock_guard lock(mu_);
  // An unknown session is no error here; the answer then carries just the id, with running false.
  if (const CachedSession* s = FindLocked(ctx, id)) return StatusLocked(id, *s);
  AgentSessionStatus status;
  status.session_id = id;
  return status;
}

std::pair<AgentSessionStatus, Error> SessionService::StatusForProject(const Context& ctx,
                                                                      std::string_view session_id,
                                                                      std::string_view project_id) {
  const std::string id = Trim(session_id);
  AgentSessionStatus bare;
  bare.session_id = id;
  std::lock_guard lock(mu_);
  const CachedSession* s = FindLocked(ctx, id);
  if (!s) return {bare, ErrAgentSessionNotFound()};
  // The mismatch answer holds only the id the caller sent, so nothing of another project's session
  // leaks into it.
  if (Trim(s->project_id) != Trim(project_id)) return {bare, ErrAgentSessionProjectMismatch()};
  return {StatusLocked(id, *s), Error()};
}

void SessionService::CacheRowLocked(const AgentSessionModel& row) {
  const std::string id = Trim(row.session_id);
  // An entry already in the map is left alone: it may hold live runs and their cancel functions,
  // which a row cannot restore.
  if (id.empty() || row.archived_at || sessions_.contains(id)) return;
  sessions_.emplace(id, CachedSession{.project_id = Trim(row.project_id),
                                      .title = row.title,
                                      .engine_id = row.engine_id,
                                      .engine_session_id = row.engine_session_id,
                                      .engine_instruction_digest = row.engine_instruction_digest,
                                      .engine_runtime_route = row.engine_runtime_route,
                                      .last_status = row.last_status,
                                      .last_message = row.last_message});
}

// The repository decides which session is the project's latest. The map is consulted when there is
// no repository, no record or a record with a blank id; any other repository error gives none, not
// a guess from the map.
std::optional<std::string> SessionService::ProjectSessionID(const Context& ctx,
                                                            std::string_view project_id) {
  const std::string project = Trim(project_id);
  if (project.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (repo_) {
    Result<AgentSessionModel> row = repo_->FindLatestAgentSessionByProject(ctx, project);
    if (row.ok()) {
      const std::string id = Trim(row->session_id);
      if (!id.empty()) {
        CacheRowLocked(*row);
        return id;
      }
    } else if (!Is(row.error(), sqldb::ErrRecordNotFound())) {
      return std::nullopt;
    }
  }
  std::optional<std::string> best;
  for (const auto& [id, s] : sessions_) {
    // The map keeps no times, so the greatest id stands in for the latest. The comparison is by
    // text: "s9" beats "s10".
    if (s.project_id == project && (!best || id > *best)) best = id;
  }
  return best;
}

AgentSessionSummary SessionService::SummaryFromRow(const AgentSessionModel& row) const {
  AgentSessionSummary summary;
  summary.session_id = Trim(row.session_id);
  summary.run_id = row.root_run_id ? Trim(*row.root_run_id) : std::string();
  summary.project_id = Trim(row.project_id);
  summary.title = row.title;
  summary.last_status = row.last_status;
  summary.last_message = row.last_message;
  summary.updated_at = FormatRFC3339Nano(row.updated_at);
  if (row.archived_at) summary.archived_at = FormatRFC3339Nano(*row.archived_at);
  // Judged by the stored status alone; EnrichLocked corrects it for a session with runs in this
  // process.
  summary.running = RowRunning(row);
  return summary;
}

void SessionService::EnrichLocked(AgentSessionSummary& summary) const {
  auto it = sessions_.find(summary.session_id);
  if (it == sessions_.end()) return;
  const CachedSession& s = it->second;
  // Without a run started here the cached copy knows nothing newer than the row, so the row's
  // values stay. updated_at and archived_at come from the row in either case.
  if (Trim(s.last_root_run_id).empty()) return;
  summary.run_id = Trim(s.last_root_run_id);
  summary.project_id = s.project_id;
  summary.title = s.title;
  summary.last_status = s.last_status;
  summary.last_message = s.last_message;
  summary.running = s.HasLiveRun();
}

// The fallback when rows cannot be had. These summaries have no updated_at, as the map keeps no
// times; project_id is ignored when all_projects is set.
std::vector<AgentSessionSummary> SessionService::CachedSummariesLocked(std::string_view project_id,
                                                                       bool all_projects) const {
  std::vector<AgentSessionSummary> out;
  for (const auto& [id, s] : sessions_) {
    if (!all_projects && s.project_id != project_id) continue;
    AgentSessionSummary summary;
    summary.session_id = id;
    summary.run_id = Trim(s.last_root_run_id);
    summary.project_id = s.project_id;
    summary.title = s.title;
    summary.last_status = s.last_status;
    summary.last_message = s.last_message;
    summary.running = s.HasLiveRun();
    out.push_back(std::move(summary));
  }
  // Descending by id text, which makes the order independent of how the map iterates.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.session_id > b.session_id; });
  return out;
}

std::vector<AgentSessionSummary> SessionService::List(const Context& ctx,
                                                      std::string_view project_id) {
  const std::string project = Trim(project_id);
  std::lock_guard lock(mu_);
  if (repo_) {
    Result<std::vector<AgentSessionModel>> rows = repo_->ListAgentSessions(ctx, project);
    // A successful but empty answer is returned as it is; only a failed read or a missing
    // repository leads to the cached list.
    if (rows.ok()) {
      std::vector<AgentSessionSummary> out;
      for (const AgentSessionModel& row : *rows) {
        if (Trim(row.session_id).empty()) continue;
        CacheRowLocked(row);
        out.push_back(SummaryFromRow(row));
        // Must follow CacheRowLocked and SummaryFromRow: it overlays what this process knows about
        // the session's run on the summary just built.
        EnrichLocked(out.back());
      }
      return out;
    }
  }
  return CachedSummariesLocked(project, false);
}

Result<std::vector<AgentSessionSummary>> SessionService::ListByLifecycle(
    const Context& ctx, std::string_view project_id, std::string_view lifecycle) {
  const std::string which = Trim(lifecycle);
  // List takes mu_ itself, so this call comes before the lock below. An empty lifecycle means
  // "active".
  if (which.empty() || which == "active") return List(ctx, project_id);
  if (which != "archived") {
    return WrapWithMessage(Sprintf("unsupported agent session lifecycle %q", lifecycle),
                           {ErrUnsupportedAgentSessionLifecycle()});
  }
  std::lock_guard lock(mu_);
  std::vector<AgentSessionSummary> out;
  if (!repo_) return out;
  // A repository error is returned here, unlike in List, because the map holds no archived
  // sessions to fall back on. For the same reason the rows are neither cached nor enriched.
  PLUVO_ASSIGN_OR_RETURN(std::vector<AgentSessionModel> rows,
                         repo_->ListArchivedAgentSessions(ctx, Trim(project_id)));
  for (const AgentSessionModel& row : rows) {
    if (!Trim(row.session_id).empty()) out.push_back(SummaryFromRow(row));
  }
  return out;
}

std::vector<AgentSessionSummary> SessionService::ListRunning(const Context& ctx) {
  std::lock_guard lock(mu_);
  std::vector<AgentSessionSummary> all;
  if (repo_) {
    if (Result<std::vector<AgentSessionModel>> rows = repo_->ListAllAgentSessions(ctx); rows.ok()) {
      for (const AgentSessionModel& row : *rows) {
        if (Trim(row.session_id).empty()) continue;
        CacheRowLocked(row);
        all.push_back(SummaryFromRow(row));
        EnrichLocked(all.back());
      }
    }
  }
  // Reached without a repository, after a failed read, and also when the repository has no usable
  // rows, so sessions known only to the map still show.
  if (all.empty()) all = CachedSummariesLocked("", true);
  std::vector<AgentSessionSummary> out;
  for (AgentSessionSummary& s : all) {
    // The status names catch sessions whose text says running or waiting although no run is live
    // in the map, such as cached ones loaded from a row.
    if (s.running || s.last_status == "running" || s.last_status == "waiting") {
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Reads the row itself rather than the map, so archive, restore and delete decide on stored state.
// Archived rows are returned too, and each caller checks archived_at as it needs. Without a
// repository the answer is not found. The caller passes a trimmed project id.
Result<AgentSessionModel> SessionService::LifecycleRowLocked(const Context& ctx,
                                                             const std::string& session_id,
                                                             const std::string& project_id) {
  if (!repo_ || session_id.empty()) return ErrAgentSessionNotFound();
  Result<AgentSessionModel> row = repo_->GetAgentSession(ctx, session_id);
  if (!row.ok()) {
    if (Is(row.error(), sqldb::ErrRecordNotFound())) return ErrAgentSessionNotFound();
    return row.error();
  }
  if (Trim(row->project_id) != project_id) return ErrAgentSessionProjectMismatch();
  return row;
}

// Either source is enough: the map knows runs started here, while the row may record one started
// by another process. An idle map entry therefore does not free a session whose row says
// "running".
bool SessionService::BusyLocked(const std::string& session_id, const AgentSessionModel& row) const {
  if (auto it = sessions_.find(session_id); it != sessions_.end() && it->second.HasLiveRun()) {
    return true;
  }
  return RowRunning(row);
}

Result<AgentSessionSummary> SessionService::ArchiveForProject(const Context& ctx,
                                                              std::string_view session_id,
                                                              std::string_view project_id) {
  const std::string id = Trim(session_id);
  const std::string project = Trim(project_id);
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(AgentSessionModel row, LifecycleRowLocked(ctx, id, project));
  // Archiving twice answers not found, as an archived session is out of sight for the other calls.
  if (row.archived_at) return ErrAgentSessionNotFound();
  if (BusyLocked(id, row)) return ErrAgentSessionActiveRun();
  // One time serves the repository and the returned summary, so both show the same moment.
  const Time now = Time::Now();
  PLUVO_ASSIGN_OR_RETURN(bool archived, repo_->ArchiveAgentSession(ctx, project, id, now));
  if (!archived) return ErrAgentSessionNotFound();
  // The entry goes only after the repository has confirmed, so a failed archive leaves the cached
  // session usable. Once it is gone, FindLocked reads the row and refuses it as archived.
  sessions_.erase(id);
  AgentSessionSummary summary = SummaryFromRow(row);
  summary.archived_at = FormatRFC3339Nano(now);
  summary.updated_at = summary.archived_at;
  return summary;
}

Result<AgentSessionSummary> SessionService::RestoreForProject(const Context& ctx,
                                                              std::string_view session_id,
                                                              std::string_view project_id) {
  const std::string id = Trim(session_id);
  const std::string project = Trim(project_id);
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(AgentSessionModel row, LifecycleRowLocked(ctx, id, project));
  // Only an archived session can be restored; an active one answers not found.
  if (!row.archived_at) return ErrAgentSessionNotFound();
  const Time now = Time::Now();
  PLUVO_ASSIGN_OR_RETURN(bool restored, repo_->RestoreAgentSession(ctx, project, id, now));
  if (!restored) return ErrAgentSessionNotFound();
  // The row was read before the restore, so its archive and update times are replaced by hand. The
  // map is not filled here; the next FindLocked loads the session.
  AgentSessionSummary summary = SummaryFromRow(row);
  summary.archived_at.clear();
  summary.updated_at = FormatRFC3339Nano(now);
  return summary;
}

Error SessionService::DeleteForProject(const Context& ctx, std::string_view session_id,
                                       std::string_view project_id) {
  const std::string id = Trim(session_id);
  const std::string project = Trim(project_id);
  std::lock_guard lock(mu_);
  PLUVO_ASSIGN_OR_RETURN(AgentSessionModel row, LifecycleRowLocked(ctx, id, project));
  // Archived sessions may be deleted as well: just a live run stands in the way.
  if (BusyLocked(id, row)) return ErrAgentSessionActiveRun();
  PLUVO_ASSIGN_OR_RETURN(bool deleted, repo_->DeleteAgentSession(ctx, project, id));
  if (!deleted) return ErrAgentSessionNotFound();
  sessions_.erase(id);
  return Error();
}

// Starts a run and returns the engine binding the session already has, so the caller can resume
// that engine session; none means an engine has yet to be bound. The checks and the new entry
// share one lock, so of two simultaneous starts the second finds the first one's live run and is
// refused.
Result<std::optional<AgentEngineBindingState>> SessionService::StartRun(
    const Context& ctx, std::string_view session_id, std::string_view project_id,
    std::string_view run_id, std::function<void()> cancel, std::string_view agent_tag) {
  const std::string id = Trim(session_id);
  const std::string run = Trim(run_id);
  std::lock_guard lock(mu_);
  CachedSession* s = FindLocked(ctx, id);
  if (!s) return ErrAgentSessionNotFound();
  if (Trim(project_id) != Trim(s->project_id)) return ErrAgentSessionProjectMismatch();
  if (s->HasLiveRun()) return ErrAgentSessionActiveRun();
  s->last_root_run_id = run;
  s->last_status = "running";
  s->last_message = std::string(kRunRunningMessage);
  // The cancel function is kept so that CancelRun can reach the run. Ended runs stay in the map,
  // and starting again under the same run id replaces the old entry.
  s->runs[run] = AgentRun{.run_id = run,
                          .cancel = std::move(cancel),
                          .status = "running",
                          .message = std::string(kRunRunningMessage),
                          .agent_tag = Trim(agent_tag)};
  PersistLocked(ctx, id, *s).Ignore();
  if (!s->HasBinding()) return std::optional<AgentEngineBindingState>();
  return std::optional<AgentEngineBindingState>(
      AgentEngineBindingState{.engine_id = s->engine_id,
                              .session_id = s->engine_session_id,
                              .instruction_digest = s->engine_instruction_digest,
                              .runtime_route = s->engine_runtime_route});
}

// Answers from the map without loading, since runs are not read from rows. The result is a copy
// that can be used after the lock is released; later status changes do not show in it.
std::optional<AgentRun> SessionService::Run(std::string_view session_id, std::string_view run_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(Trim(session_id));
  if (it == sessions_.end()) return std::nullopt;
  auto run = it->second.runs.find(Trim(run_id));
  if (run == it->second.runs.end()) return std::nullopt;
  return run->second;
}

Error SessionService::WithRunStatus(const Context&, std::string_view session_id,
                                    std::string_view run_id, const Callback& callback) const {
  // Without a callback there is nothing to report to, and that counts as success.
  if (!callback) return Error();
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(Trim(session_id)); it != sessions_.end()) {
    if (auto run = it->second.runs.find(Trim(run_id)); run != it->second.runs.end()) {
      // The callback runs with mu_ held, so the run's status cannot change while it acts on it. It
      // should be short and stay out of this service, whose methods take the same lock. Its error
      // becomes the result.
      return callback(run->second.status, true);
    }
  }
  // An unknown run is reported to the callback rather than returned as an error, so the callback
  // decides what it means.
  return callback("", false);
}

std::pair<AgentSessionStatus, bool> SessionService::CancelRun(const Context& ctx,
                                                              std::string_view session_id) {
  const std::string id = Trim(session_id);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // Reloading is allowed only without a live run: replacing the entry drops its runs, and with
  // them their cancel functions.
  if (it == sessions_.end() || !it->second.HasLiveRun()) {
    // Another process may have written the row since it was cached.
    if (std::optional<CachedSession> loaded = LoadLocked(ctx, id)) {
      it = sessions_.insert_or_assign(id, std::move(*loaded)).first;
    }
  }
  if (it == sessions_.end()) {
    AgentSessionStatus bare;
    bare.session_id = id;
    return {bare, false};
  }
  CachedSession& s = it->second;
  // A reloaded session has no runs, so there is nothing here to stop and the fresh status goes
  // back with false.
  if (!s.HasLiveRun()) return {StatusLocked(id, s), false};
  for (auto& [run_key, run] : s.runs) {
    if (!IsLiveRunStatus(run.status)) continue;
    // Called under mu_, so it should signal the run and return without waiting for FinishRun,
    // which needs the lock. It may be empty; the run is marked cancelled either way.
    if (run.cancel) run.cancel();
    run.status = "cancelled";
    run.message = std::string(kRunCancelledMessage);
  }
  s.last_status = "cancelled";
  s.last_message = std::string(kRunCancelledMessage);
  PersistLocked(ctx, id, s).Ignore();
  return {StatusLocked(id, s), true};
}

AgentRunFinishResult SessionService::FinishRun(const Context& ctx, std::string_view session_id,
                                               std::string_view run_id, std::string_view status,
                                               std::string_view message) {
  const std::string id = Trim(session_id);
  std::lock_guard lock(mu_);
  CachedSession* s = FindLocked(ctx, id);
  if (!s) {
    AgentSessionStatus bare;
    bare.session_id = id;
    return {bare, true};
  }
  auto it = s->runs.find(Trim(run_id));
  if (it == s->runs.end()) return {StatusLocked(id, *s), true};
  AgentRun& run = it->second;
  // The first ending wins. When a run stopped by CancelRun later reports "completed", its status
  // stays "cancelled" and nothing is written again.
  if (IsTerminalRunStatus(run.status)) return {StatusFromRun(id, run), true};
  // An ended run needs no stopping, and dropping the function frees whatever it holds.
  run.cancel = nullptr;
  run.message = std::string(message);
  run.status = agentcontracts::NormalizeRunStatus(status);
  // Taken from whichever run ends, the root or not, so the session shows the latest ending.
  s->last_status = run.status;
  s->last_message = run.message;
  PersistLocked(ctx, id, *s).Ignore();
  return {StatusFromRun(id, run), true};
}

namespace {

// Trims the texts so that padding cannot make two equal bindings differ; configuration_id passes
// through unchanged.
AgentEngineBindingState NormalizeBinding(const AgentEngineBindingState& b) {
  return {.configuration_id = b.configuration_id,
          .engine_id = Trim(b.engine_id),
          .session_id = Trim(b.session_id),
          .instruction_digest = Trim(b.instruction_digest),
          .runtime_route = Trim(b.runtime_route)};
}

}  // namespace

// Replaces the session's engine binding only if it is still the one the caller expects, a
// compare-and-set under mu_. An empty expected means the session must be unbound: if it already
// has engine "a", the call fails with the binding-changed error and "a" stays.
Error SessionService::BindEngineState(const Context& ctx, std::string_view session_id,
                                      std::string_view run_id,
                                      const std::optional<AgentEngineBindingState>& expected,
                                      const AgentEngineBindingState& binding) {
  const AgentEngineBindingState next = NormalizeBinding(binding);
  // Checked before the lock, as it needs no session state. The route is optional, in line with
  // HasBinding.
  if (next.engine_id.empty() || next.session_id.empty() || next.instruction_digest.empty()) {
    return ErrIncompleteAgentEngineBinding();
  }
  const std::string id = Trim(session_id);
  const std::string run = Trim(run_id);
  std::lock_guard lock(mu_);
  CachedSession* s = FindLocked(ctx, id);
  if (!s) return ErrAgentSessionNotFound();
  // The run must be known to this process, but it need not be live.
  if (!s->runs.contains(run)) {
    return WrapWithMessage(Sprintf("binding Agent engine for run %q: run not found", run),
                           {ErrAgentRunNotFound()});
  }
  std::optional<AgentEngineBindingState> present;
  // A partly filled binding counts as none, so it can be replaced with an empty expected.
  if (s->HasBinding()) {
    present = NormalizeBinding({.engine_id = s->engine_id,
                                .session_id = s->engine_session_id,
                                .instruction_digest = s->engine_instruction_digest,
                                .runtime_route = s->engine_runtime_route});
  }
  std::optional<AgentEngineBindingState> want;
  if (expected) want = NormalizeBinding(*expected);
  if (present != want) {
    return WrapWithMessage(
        Sprintf("%s: Quorvel Pluvo session %q", ErrAgentSessionBindingChanged().Message(), id),
        {ErrAgentSessionBindingChanged()});
  }
  // Kept for the rollback below, since the new values go into the map before the write.
  const CachedSession before = *s;
  s->engine_id = next.engine_id;
  s->engine_session_id = next.session_id;
  s->engine_instruction_digest = next.instruction_digest;
  s->engine_runtime_route = next.runtime_route;
  // Unlike the ignored writes elsewhere, this failure is returned and the four fields are put
  // back, so the map does not claim a binding the caller was told had failed. A retry with the
  // same expected value can then match again.
  if (Error err = PersistLocked(ctx, id, *s); err) {
    s->engine_id = before.engine_id;
    s->engine_session_id = before.engine_session_id;
    s->engine_instruction_digest = before.engine_instruction_digest;
    s->engine_runtime_route = before.engine_runtime_route;
    return Errorf("persisting Agent engine binding: %w", err);
  }
  return Error();
}

bool SessionService::NeedsTitle(const Context& ctx, std::string_view session_id) {
  std::lock_guard lock(mu_);
  const CachedSession* s = FindLocked(ctx, Trim(session_id));
  // An unknown session needs no title: the answer is false, as it is for one that has a title.
  return s && Trim(s->title).empty();
}

bool SessionService::SetTitleIfEmpty(const Context& ctx, std::string_view session_id,
                                     std::string_view title) {
  const std::string text = Trim(title);
  if (text.empty()) return false;
  const std::string id = Trim(session_id);
  std::lock_guard lock(mu_);
  CachedSession* s = FindLocked(ctx, id);
  // Tested again under the lock that covers the write, because a title may have arrived since
  // NeedsTitle answered. Of two writers the first wins and the second gets false.
  if (!s || !Trim(s->title).empty()) return false;
  s->title = text;
  // The result tells whether the title was set in the map; a failed write does not change it.
  PersistLocked(ctx, id, *s).Ignore();
  return true;
}

void SessionService::ReconcileInterruptedRuns(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!repo_) return;
  // Works on stored rows alone. Sessions already in the map keep their status, so rows changed
  // here show up through sessions loaded afterwards.
  if (Error err = repo_->ReconcileInterruptedRuns(
          ctx, {"running", "waiting"}, kRunPausedByRestartMessage, FormatRFC3339Nano(Time::Now()));
      err) {
    // A failure is logged and not passed on, so the caller carries on with the rows as they were
    // left.
    Log().Warn("reconciling interrupted agent sessions failed", {{"error", err}});
  }
}

}  // namespace pluvo::service::agentapp::sessions
