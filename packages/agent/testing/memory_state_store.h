// MemoryStateStore: an in-memory StateStore for tests of the coordinator and of what builds
// on it. It keeps the contract's compare-and-swap rules and the account scope of its reads,
// and lets a test refuse chosen calls, delay every call and seed records directly.
//
//   auto store = std::make_shared<agenttest::MemoryStateStore>();
//   store->refuse = [](std::string_view op) { return op == "FinishRun" ? Error("down") : Error();
//   }; store->PutSession(session);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/agent/errors.h"
#include "packages/agent/state_store.h"
#include "packages/base/format.h"

namespace pluvo::agent::agenttest {

// Writing calls follow one order: Enter, then the payload's Validate, then the lock, then the
// checks against stored records, and the write last. A refused call therefore leaves the records
// and the write count as they were. Records are stored and returned by value, so a caller changes
// the store only through a call.
class MemoryStateStore : public StateStore {
 public:
  // Asked first by every call with its name ("AdmitRun", "LoadSession", ...); an error
  // refuses the call. Set before the store is shared.
  std::function<Error(std::string_view op)> refuse;
  // Slept by every call outside the store's lock, as a database round trip would take.
  std::chrono::steady_clock::duration latency{};
  // The account a context acts for; sessions created under one are seen only by it.
  std::function<std::string(const Context&)> account_of;

  // Seeds a record without validation, revision check or write count, replacing one already there.
  // With the default owner, the session is visible only to contexts that have no account.
  void PutSession(const Session& session, std::string owner = "") {
    std::lock_guard lock(mu_);
    sessions_[session.id] = session;
    owners_[session.id] = std::move(owner);
  }
  // Also unchecked: the run's session need not exist, and an earlier run with the same id is
  // replaced.
  void PutRun(const Run& run) {
    std::lock_guard lock(mu_);
    runs_[run.id] = run;
  }
  // Reads what is stored without going through Enter, so refuse, latency and the account scope do
  // not apply.
  std::optional<Session> StoredSession(const SessionID& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Run> StoredRun(const RunID& id) {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return std::nullopt;
    return it->second;
  }
  // The runs whose terminal event waits for delivery, in completion order.
  std::vector<RunID> PendingTerminalEvents() {
    std::lock_guard lock(mu_);
    return terminal_;
  }
  // Counts successful writing calls, not records: a checkpoint that replaces a session and a run
  // adds one. Seeding adds nothing.
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

  // The order of checks decides which error a caller sees: missing session or stale revision
  // first, then archived, then another active run, then a run id already in use. With the session
  // stored at revision 2, the admission must expect 2.
  Error AdmitRun(const Context& ctx, const RunAdmission& a) override {
    PLUVO_TRY(Enter(ctx, "AdmitRun"));
    PLUVO_TRY(a.Validate());
    std::lock_guard lock(mu_);
    PLUVO_TRY(SwapCheck(a.session.id, a.expected_session_revision));
    // The subscript inserts nothing here, since SwapCheck has just found the session. The
    // reference shows the stored record, not the incoming one, until the assignment below
    // overwrites it.
    const Session& stored = sessions_[a.session.id];
    if (stored.status != kSessionActive) return ErrSessionArchived();
    if (!stored.active_run_id.empty()) return ErrActiveRun();
    if (runs_.contains(a.run.id))
      return Errorf("%w: run %s", ErrAlreadyExists(), a.run.id.String());
    sessions_[a.session.id] = a.session;
    runs_[a.run.id] = a.run;
    ++writes_;
    return Error();
  }

  // Replaces both records or neither; SwapBoth finishes its checks before it writes.
  Error CheckpointRun(const Context& ctx, const RunCheckpoint& c) override {
    PLUVO_TRY(Enter(ctx, "CheckpointRun"));
    PLUVO_TRY(c.Validate());
    std::lock_guard lock(mu_);
    PLUVO_TRY(SwapBoth(c.session, c.expected_session_revision, c.run, c.expected_run_revision));
    ++writes_;
    return Error();
  }

  // Looks at the revision alone. Of two callers that both read revision 3, the first to get the
  // lock wins and the second gets ErrRevisionConflict, as the stored revision has moved on.
  Error CompareAndSwapSession(const Context& ctx, const SessionMutation& m) override {
    PLUVO_TRY(Enter(ctx, "CompareAndSwapSession"));
    PLUVO_TRY(m.Validate());
    std::lock_guard lock(mu_);
    PLUVO_TRY(SwapCheck(m.session.id, m.expected_revision));
    sessions_[m.session.id] = m.session;
    ++writes_;
    return Error();
  }

  Error CreateSession(const Context& ctx, const Session& session) override {
    PLUVO_TRY(Enter(ctx, "CreateSession"));
    PLUVO_TRY(session.Validate());
    std::lock_guard lock(mu_);
    if (sessions_.contains(session.id)) {
      return Errorf("%w: session %s", ErrAlreadyExists(), session.id.String());
    }
    sessions_[session.id] = session;
    // The owner is fixed at creation from the creating context; later swaps of the session leave
    // it alone.
    owners_[session.id] = Account(ctx);
    ++writes_;
    return Error();
  }

  // Refuses while a run is active, and otherwise takes the session's owner and runs along with it.
  Error DeleteSession(const Context& ctx, const SessionDeletion& d) override {
    PLUVO_TRY(Enter(ctx, "DeleteSession"));
    PLUVO_TRY(d.Validate());
    std::lock_guard lock(mu_);
    PLUVO_TRY(SwapCheck(d.session_id, d.expected_revision));
    if (!sessions_[d.session_id].active_run_id.empty()) return ErrActiveRun();
    sessions_.erase(d.session_id);
    owners_.erase(d.session_id);
    std::erase_if(runs_,
                  [&](const auto& entry) { return entry.second.session_id == d.session_id; });
    ++writes_;
    return Error();
  }

  // Swaps like a checkpoint and queues the run's id under the same lock, so a finished run and its
  // pending event appear together.
  Error FinishRun(const Context& ctx, const RunCompletion& c) override {
    PLUVO_TRY(Enter(ctx, "FinishRun"));
    PLUVO_TRY(c.Validate());
    std::lock_guard lock(mu_);
    PLUVO_TRY(SwapBoth(c.session, c.expected_session_revision, c.run, c.expected_run_revision));
    terminal_.push_back(c.run.id);
    ++writes_;
    return Error();
  }

  Result<std::vector<Session>> ListRunningSessions(const Context& ctx) override {
    PLUVO_TRY(Enter(ctx, "ListRunningSessions"));
    std::lock_guard lock(mu_);
    std::vector<Session> out;
    for (const auto& [id, s] : sessions_) {
      // Needs both the active run id and the running status. Results follow the map's order of
      // session ids, not the time of creation.
      if (!s.active_run_id.empty() && s.last_run_status == kRunRunning && Visible(ctx, id)) {
        out.push_back(s);
      }
    }
    return out;
  }

  // An empty status means no filter, so archived sessions are listed along with active ones.
  Result<std::vector<Session>> ListSessions(const Context& ctx, const ProjectID& project,
                                            const SessionStatus& status) override {
    PLUVO_TRY(Enter(ctx, "ListSessions"));
    std::lock_guard lock(mu_);
    std::vector<Session> out;
    for (const auto& [id, s] : sessions_) {
      if (s.project_id == project && (status.empty() || s.status == status) && Visible(ctx, id)) {
        out.push_back(s);
      }
    }
    return out;
  }

  Result<Run> LoadRun(const Context& ctx, const SessionID& session, const RunID& run) override {
    PLUVO_TRY(Enter(ctx, "LoadRun"));
    std::lock_guard lock(mu_);
    auto it = runs_.find(run);
    // A run that exists under another session gets the same answer as one that does not exist.
    if (it == runs_.end() || it->second.session_id != session) {
      return Errorf("%w: run %s", ErrNotFound(), run.String());
    }
    return it->second;
  }

  Result<Session> LoadSession(const Context& ctx, const SessionID& session) override {
    PLUVO_TRY(Enter(ctx, "LoadSession"));
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    // A session of another account is reported as not found, so the caller cannot tell that it
    // exists.
    if (it == sessions_.end() || !Visible(ctx, session)) {
      return Errorf("%w: session %s", ErrNotFound(), session.String());
    }
    return it->second;
  }

 private:
  // Runs before the lock is taken, so delayed calls overlap instead of queueing, and refuse may
  // itself call the store. An ended context returns first, without the delay and without asking
  // refuse; the context is not looked at again after the sleep.
  Error Enter(const Context& ctx, std::string_view op) {
    if (ctx.Done()) return ctx.Err();
    if (latency.count() > 0) std::this_thread::sleep_for(latency);
    if (refuse) return refuse(op);
    return Error();
  }
  // Called with mu_ held by CreateSession and by the reads that use Visible, so account_of must
  // not call back into the store: the mutex is not recursive.
  std::string Account(const Context& ctx) const { return account_of ? account_of(ctx) : ""; }
  // A context without an account sees every session. One with an account sees only sessions whose
  // recorded owner is equal to it.
  bool Visible(const Context& ctx, const SessionID& id) const {
    const std::string account = Account(ctx);
    if (account.empty()) return true;
    auto it = owners_.find(id);
    return it != owners_.end() && it->second == account;
  }
  // The caller holds mu_ and keeps it until its write, otherwise the revision could change between
  // check and swap.
  Error SwapCheck(const SessionID& id, uint64_t expected) const {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Errorf("%w: session %s", ErrNotFound(), id.String());
    if (it->second.revision != expected) {
      return Errorf("%w: session %s", ErrRevisionConflict(), id.String());
    }
    return Error();
  }
  // Both revisions are checked before either record is written. If the session matches but the run
  // is stale, the session stays as it was too.
  Error SwapBoth(const Session& session, uint64_t session_revision, const Run& run,
                 uint64_t run_revision) {
    PLUVO_TRY(SwapCheck(session.id, session_revision));
    auto it = runs_.find(run.id);
    if (it == runs_.end()) return Errorf("%w: run %s", ErrNotFound(), run.id.String());
    if (it->second.revision != run_revision) {
      return Errorf("%w: run %s", ErrRevisionConflict(), run.id.String());
    }
    sessions_[session.id] = session;
    it->second = run;
    return Error();
  }

  // Guards the maps, the queue and the counter below. The public settings are read without it.
  std::mutex mu_;
  std::map<SessionID, Session> sessions_;
  std::map<SessionID, std::string> owners_;
  std::map<RunID, Run> runs_;
  // Appended to by FinishRun; deleting a session does not take its runs' ids out.
  std::vector<RunID> terminal_;
  int writes_ = 0;
};

}  // namespace pluvo::agent::agenttest
