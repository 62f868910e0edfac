// Run: one admitted turn of an agent session, from "queued" through "running" to one of
// the terminal statuses, with the engine checkpoint last recorded for it. Transitions take
// the instant to record from the caller; repeating the finish a run already has is harmless.
//
//   PLUVO_ASSIGN_OR_RETURN(agent::Run run, agent::NewRun(id, session, project, digest, now));
//   PLUVO_TRY(run.Start(now));
//   PLUVO_TRY(run.Succeed("done", later));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packages/agent/engine_checkpoint.h"
#include "packages/agent/identifier.h"
#include "packages/agent/word.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"

namespace pluvo::agent {

struct Run {
  RunID id;
  SessionID session_id;
  ProjectID project_id;
  RunStatus status;
  std::string prompt_digest;  // of the prompt plan the run was admitted with
  std::optional<EngineCheckpoint> execution;
  std::string message;  // the final message or failure text
  uint64_t revision = 0;
  Time created_at;
  std::optional<Time> started_at;
  std::optional<Time> completed_at;

  Error Validate() const;

  Error Start(Time now);
  Error Succeed(std::string_view message, Time now);
  Error Fail(std::string_view message, Time now);
  Error Cancel(std::string_view message, Time now);

  Run Clone() const { return *this; }

  bool operator==(const Run&) const = default;

 private:
  Error Finish(const RunStatus& target, std::string_view message, Time now);
};

Result<Run> NewRun(const RunID& id, const SessionID& session, const ProjectID& project,
                   std::string_view prompt_digest, Time now);

}  // namespace pluvo::agent
