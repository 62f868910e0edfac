/*
 * Sweeps leftover temporary entries in two passes, first over the pi home and then over the
 * session directories below the workspace. Both passes share one cutoff and reach the disk through
 * a ConfinedRoot, and each directory is paired with the name test of the writer that uses it. The
 * results of the single removals are dropped, so a directory that cannot be swept does not keep
 * the following ones from being tried.
 */
#include "services/server/internal/app/agent_debris.h"

#include <string_view>
#include <vector>

#include "packages/agentpi/pi_settings.h"
#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/temp_names.h"
#include "services/server/internal/service/agentapp/attachments/store.h"
#include "services/server/internal/service/agentapp/engine/pi/session_preparer.h"
#include "services/server/internal/service/agentapp/engine/weave/history.h"
#include "services/server/internal/service/agentskill/migration_names.h"
#include "services/server/internal/service/providerconnection/models/runtime_home.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::app {
namespace {

namespace models = service::providerconnection::models;
namespace wp = service::workspacepaths;

bool IsPiHomeTempName(std::string_view name) {
  return IsMkstempName(name, agentpi::kSettingsTempPrefix, agentpi::kSettingsTempSuffix) ||
         IsAtomicWriteTempName(name);
}

// The home is a path relative to root, so one routine serves both the studio's pi home, passed as
// ".", and the "pi" directory inside a session. The snapshots directory gets the narrower
// atomic-write test, without the settings form.
void RemoveFromPiHome(const ConfinedRoot& root, const std::string& home, Time cutoff) {
  (void)RemoveInterruptedWritesBelow(root, home, cutoff, &IsPiHomeTempName);
  (void)RemoveInterruptedWritesBelow(root, filepath::Join(home, models::kModelSnapshotsDirName),
                                     cutoff, &IsAtomicWriteTempName);
}

void RemoveFromSession(const ConfinedRoot& root, const std::string& session, Time cutoff) {
  namespace engine = service::agentapp::engine;
  // A session without a "pi" directory is no obstacle: the outcome is ignored here as in the
  // sweeps that follow.
  RemoveFromPiHome(root, filepath::Join(session, "pi"), cutoff);
  (void)RemoveInterruptedWritesBelow(root,
                                     filepath::Join(session, engine::pi::kPiPreparationsDirName),
                                     cutoff, &engine::pi::IsPiPreparationTempName);
  (void)RemoveInterruptedWritesBelow(root, filepath::Join(session, engine::weave::kHistoryDirName),
                                     cutoff, &engine::weave::IsHistorySnapshotTempName,
                                     TempEntryKind::kFiles, 1);
  (void)RemoveInterruptedWritesBelow(
      root, filepath::Join(session, service::agentapp::attachments::kAttachmentsDirName), cutoff,
      &service::agentapp::attachments::IsAttachmentStagingName, TempEntryKind::kDirectories);
}

}  // namespace

void RemoveInterruptedAgentWrites(const std::string& workspace_dir, const std::string& pi_home) {
  // Taken once and passed down, so both passes judge age by the same moment.
  const Time cutoff = ProcessStartTime();
  if (Result<ConfinedRoot> home = ConfinedRoot::Open(pi_home); home.ok()) {
    RemoveFromPiHome(*home, ".", cutoff);
    (void)RemoveInterruptedWritesBelow(
        *home, ".", cutoff,
        [](std::string_view name) {
          // The migration leaves directories behind, so "." is swept a second time with
          // kDirectories and this prefix.
          return IsMkstempName(name, service::agentskill::kMigrationTempPrefix);
        },
        TempEntryKind::kDirectories);
  }

  Result<ConfinedRoot> root = ConfinedRoot::Open(workspace_dir);
  // A pi home that fails to open skips just its own block above, while a workspace that fails to
  // open ends the function, as nothing else is left to do.
  if (!root.ok()) return;
  const std::string_view meta = wp::kMetadataDirName;
  // The sessions of the global agent, of signed-in accounts and of the projects in the
  // workspace's projects directory.
  for (const std::vector<std::string_view>& path :
       std::vector<std::vector<std::string_view>>{{meta, "agent-sessions", "_global", "*"},
                                                  {meta, "accounts", "*", "agent-sessions", "*"},
                                                  {"projects", "*", meta, "agent-sessions", "*"}}) {
    for (const std::string& session : MatchDirectories(*root, path)) {
      RemoveFromSession(*root, session, cutoff);
    }
  }
}

}  // namespace pluvo::app
