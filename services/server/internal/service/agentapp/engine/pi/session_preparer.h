// The pi session preparer: a session another engine served moves to pi once. Its visible
// chat history is captured, bounded, into a snapshot in "pi-migrations" of the session
// directory (written once through a hard link, so concurrent preparations agree on one
// file); the session is rebound to pi under an id derived from the snapshot, and every pi
// run gets the bootstrap text with the snapshot's path and digest until pi keeps its own
// session.
//
//   auto preparer = NewPiSessionPreparer(deps);
//   PLUVO_ASSIGN_OR_RETURN(SessionPreparation prepared, preparer->Prepare(ctx, session));
//   if (prepared.prepare_run) PLUVO_ASSIGN_OR_RETURN(RunHistory history,
//   prepared.prepare_run(ctx));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/result.h"
#include "services/server/internal/service/agentapp/engine/backend.h"

namespace pluvo::service::agentapp::engine::pi {

inline constexpr size_t kPiHistoryBudget = 65534;
inline constexpr size_t kPiHistoryCutRunes = 8000;
inline constexpr size_t kPiSnapshotMaxBytes = 32u << 20;
inline constexpr std::string_view kPiHistoryCutMarker = "[历史消息前部已截断]\n";

[[nodiscard]] std::shared_ptr<SessionPreparer> NewPiSessionPreparer(
    SessionPreparationDependencies deps);

// "pi-m-" and 32 hex digits from the session id, revision and binding.
[[nodiscard]] std::string PiPreparationID(const pluvo::agent::Session& session);

// The newest messages that fit the budget, oldest first, and whether any was left out or cut.
[[nodiscard]] Result<std::pair<std::vector<HistoryMessage>, bool>> BoundedPiHistory(
    const std::vector<HistoryMessage>& messages);

// Writes bytes to path through a private temporary file and a hard link: an existing
// target stays untouched and the call fails with EEXIST.
[[nodiscard]] Error PublishPiPreparation(const std::string& path, std::string_view bytes);

// The session's directory of preparations, and the name of PublishPiPreparation's temporary
// file in it (".preparing-" and mkstemp's six letters or digits).
inline constexpr std::string_view kPiPreparationsDirName = "pi-migrations";
[[nodiscard]] bool IsPiPreparationTempName(std::string_view name);

}  // namespace pluvo::service::agentapp::engine::pi
