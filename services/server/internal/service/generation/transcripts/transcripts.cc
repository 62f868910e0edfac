/*
 * Appends conversation turns as JSON lines to a file below the workspace, and saves assistant text
 * to the media library beside it. Both public paths to the directory first check that the
 * conversation is file-backed, then resolve and create it under a confined root. AppendAssistant
 * builds an entry and hands it to Append, which fills defaults, saves the side file, encodes the
 * line and writes it, in that order. A failure is answered with an early return or an empty
 * string, so callers learn nothing of a lost line.
 */
#include "services/server/internal/service/generation/transcripts/transcripts.h"

#include <fcntl.h>

#include <optional>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "packages/base/write_all.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/fsutil/filename.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"
#include "services/server/internal/service/workspacepaths/resolve.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::generation::transcripts {

namespace {

constexpr mode_t kSessionDirMode = 0755;
constexpr mode_t kTranscriptFileMode = 0600;

// A conversation's directory, made, with the workspace root it is resolved below.
struct SessionDir {
  // Files are opened through root with relative, which keeps them confined; path is the full form
  // handed to callers.
  ConfinedRoot root;
  std::string relative;
  std::string path;
};

// Empty on any failure, which callers treat as having no transcript.
std::optional<SessionDir> MakeSessionDir(const TranscriptMedia* media,
                                         const tasks::GenerationConversationRecord& conversation) {
  if (media == nullptr) return std::nullopt;
  std::string configured = media->WorkspaceRoot();
  if (strings::TrimSpace(configured).empty()) return std::nullopt;
  workspacepaths::WorkspacePaths paths{.root = workspacepaths::ResolveWorkspaceDir(configured)};
  // The creation time takes part in the path: a conversation created in March 2026 lands under
  // "2026-03", whenever its turns are added.
  std::string path = paths.StudioGenerationSessionDir(conversation.kind, conversation.id,
                                                      conversation.created_at);
  // The confined root takes paths relative to itself, so the full path is cut back to the part
  // below the root.
  Result<std::string> relative = filepath::Rel(paths.root, path);
  if (!relative.ok()) return std::nullopt;
  Result<ConfinedRoot> root = ConfinedRoot::Open(paths.root);
  if (!root.ok()) return std::nullopt;
  if (!root->MkdirAll(*relative, kSessionDirMode).ok()) return std::nullopt;
  return SessionDir{std::move(root).value(), std::move(relative).value(), std::move(path)};
}

std::string UnixNanoText() { return std::to_string(Time::Now().UnixNano()); }

// The id is cleaned into a single file name: "../a b/c" gives "a-b-c.txt", while "..." cleans to
// nothing and gets a "text-" name from the clock.
std::string SideFileName(std::string_view entry_id) {
  std::string name = platform::fsutil::SafeFilename(domain::CleanProjectID(entry_id));
  if (name.empty()) name = "text-" + UnixNanoText();
  return name + ".txt";
}

}  // namespace

bool Transcripts::IsFileBackedConversation(
    const tasks::GenerationConversationRecord& conversation) {
  if (strings::TrimSpace(conversation.id).empty() ||
      strings::TrimSpace(conversation.kind).empty()) {
    return false;
  }
  // Compared exactly after trimming: " agent " passes, and "project-p1" does not.
  std::string_view scope = strings::TrimSpace(conversation.scope_id);
  return scope.empty() || scope == "studio" || scope == "agent";
}

std::string Transcripts::SessionDirectory(
    const tasks::GenerationConversationRecord& conversation) const {
  if (!IsFileBackedConversation(conversation)) return "";
  std::optional<SessionDir> dir = MakeSessionDir(media_.get(), conversation);
  return dir ? dir->path : "";
}

void Transcripts::Append(const tasks::GenerationConversationRecord& conversation,
                         StudioTranscriptEntry entry) const {
  if (!IsFileBackedConversation(conversation)) return;
  // Made before the side file is saved, so a workspace that cannot hold the directory leaves no
  // text asset behind without a line.
  std::optional<SessionDir> dir = MakeSessionDir(media_.get(), conversation);
  if (!dir) return;
  if (entry.created_at.empty()) entry.created_at = platform::timestamp::NowRFC3339Nano();
  // Filled before WriteText, which names the side file after the id.
  if (entry.id.empty()) entry.id = "transcript-" + UnixNanoText();
  if (!strings::TrimSpace(entry.content).empty() && entry.role == "assistant" &&
      entry.kind == "text") {
    std::string path = WriteText(entry.id, entry.content, conversation);
    // An unsaved side file just leaves its path out; the content is still in the line.
    if (!path.empty()) entry.files.push_back(std::move(path));
  }
  // Encoded before the file is opened, so an entry that cannot be encoded does not create an empty
  // transcript.
  Result<std::string> line = json::MarshalChecked(entry);
  if (!line.ok()) return;
  // Joined to the line before writing, so that line and terminator go out in the same write.
  line->push_back('\n');
  // O_APPEND puts each write at the current end of the file; the mode matters only when this call
  // creates it.
  Result<UniqueFd> file = dir->root.OpenFile(filepath::Join(dir->relative, kTranscriptFileName),
                                             O_WRONLY | O_APPEND | O_CREAT, kTranscriptFileMode);
  if (!file.ok()) return;
  // The whole line in one write call (continued only after a short write), so that appends
  // of concurrent turns do not interleave.
  (void)WriteAll(file->get(), *line);
}

void Transcripts::AppendAssistant(
    const tasks::GenerationConversationRecord& conversation,
    const domain::generationrecords::GenerationMessageResponse& turn) const {
  StudioTranscriptEntry entry;
  entry.id = turn.id;
  entry.role = "assistant";
  entry.kind = conversation.kind;
  std::string_view text = strings::TrimSpace(turn.text);
  // The message stands in for blank text, so an image turn with the message "done" records "done"
  // as its content.
  entry.content = std::string(text.empty() ? strings::TrimSpace(turn.message) : text);
  entry.status = turn.status;
  entry.assets = turn.assets;
  Append(conversation, std::move(entry));
}

std::string Transcripts::WriteText(std::string_view entry_id, std::string_view text,
                                   const tasks::GenerationConversationRecord& conversation) const {
  if (media_ == nullptr) return "";
  TranscriptTextOptions options;
  options.project_id = scope::GenerationProjectIDFromScopeID(conversation.scope_id);
  // The source follows from the project id: the scope "agent" yields none, so its texts are filed
  // under "toolbox".
  options.source = options.project_id.empty() ? "toolbox" : "generation";
  options.conversation_id = conversation.id;
  Result<std::string> saved = media_->SaveText(text, SideFileName(entry_id), options);
  return saved.ok() ? std::move(saved).value() : "";
}

}  // namespace pluvo::service::generation::transcripts
