// Session: one agent conversation in a project, with the engine session it is bound to and
// its projection of its runs (the active run, the last run and that run's status). The
// transitions change the session in place and raise its revision by one; a failed
// transition leaves it exactly as it was. The records hold no locks: their owner serialises
// changes, and hands out clones.
//
//   PLUVO_ASSIGN_OR_RETURN(agent::Session s, agent::NewSession(id, project, now));
//   PLUVO_TRY(s.StartRun(run_id, now));          // ActiveRunID set, "Agent running"
//   PLUVO_TRY(s.FinishRun(run_id, agent::kRunSucceeded, "done", later));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packages/agent/engine_binding.h"
#include "packages/agent/identifier.h"
#include "packages/agent/word.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::agent {

// What a session says while a run owns it.
inline constexpr std::string_view kAgentRunningMessage = "Agent running";

struct Session {
  SessionID id;
  ProjectID project_id;  // never changes
  std::string title;     // empty until set
  SessionStatus status;
  std::optional<EngineBinding> engine_binding;  // absent: unbound
  RunID active_run_id;                          // empty when no run is in flight
  RunID last_run_id;
  RunStatus last_run_status;
  std::string last_message;
  uint64_t revision = 0;
  Time created_at;
  Time updated_at;
  std::optional<Time> archived_at;  // present exactly while archived

  Error Validate() const;
  // Fails with ErrProjectMismatch unless the session belongs to project.
  Error AssertProject(const ProjectID& project) const;

  Error StartRun(const RunID& run, Time now);
  Error FinishRun(const RunID& run, const RunStatus& status, std::string_view message, Time now);
  Error BindEngine(const EngineBinding& binding, Time now);
  // True when the session had no title and now has this one.
  Result<bool> SetTitleIfEmpty(std::string_view title, Time now);
  Error Archive(Time now);
  Error Restore(Time now);

  Session Clone() const { return *this; }

  bool operator==(const Session&) const = default;

 private:
  void Touch(Time now);
};

Result<Session> NewSession(const SessionID& id, const ProjectID& project, Time now);

}  // namespace pluvo::agent
