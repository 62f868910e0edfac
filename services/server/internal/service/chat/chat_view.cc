// The chat view: a session's chat state projected from its journal and cached per journal
// while the file only grows, the older plain history file of a scope, and clearing a
// scope's chat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::chat {
namespace {

// Applies to one history line without its newline: 10485760 bytes are accepted, and one more fails
// the load.
constexpr size_t kMaxHistoryLine = 10 * 1024 * 1024;
// Chat content is private to the account running the server.
constexpr mode_t kHistoryMode = 0600;
// Used only for directories made here; those that already exist keep their mode.
constexpr mode_t kHistoryDirMode = 0700;

// Creates missing parents first by recursing up to the nearest existing path. If only /a exists, a
// call for /a/b/c makes /a/b and then /a/b/c. The root, "." and an empty path end the recursion.
Error MakeHistoryDirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return Error();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return Error();
  PLUVO_TRY(MakeHistoryDirs(filepath::Dir(dir)));
  // EEXIST counts as success because another process may create the directory between the stat and
  // the mkdir.
  if (::mkdir(dir.c_str(), kHistoryDirMode) != 0 && errno != EEXIST) {
    return SysError("mkdir", dir, errno);
  }
  return Error();
}

AgentChatStateResponse EmptyState(const std::string& project, const std::string& session) {
  AgentChatStateResponse state;
  state.project_id = project;
  state.session_id = session;
  return state;
}

// A cached view stays while its journal is at least as long as when it was read; a
// journal that is gone or shorter was replaced and is projected anew.
bool CacheValid(const std::string& path, int64_t file_offset) {
  // Without a recorded offset there is no length to compare, so the view is kept.
  if (file_offset <= 0) return true;
  struct stat st {};
  // Only a missing file shows that the journal is gone; another stat error proves nothing about
  // it, so the view stays.
  if (::stat(path.c_str(), &st) != 0) return errno != ENOENT;
  return st.st_size >= file_offset;
}

// Lists the statuses that mean stopped, so an unfamiliar one counts as running, while a blank one
// does not.
bool StatusIsRunning(std::string_view status) {
  const std::string s = strings::TrimSpaceCopy(status);
  return !s.empty() && s != "failed" && s != "paused" && s != "finished" && s != "cancelled" &&
         s != "completed" && s != "interrupted";
}

// write may accept only part of the data, so the rest is sent again: if 60 of 100 bytes go out,
// the next round starts at byte 60. A call interrupted by a signal is repeated.
Error WriteLine(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

// An empty project uses the history under the service's own directory; a named one uses its
// registered directory. Callers treat failure differently: loading answers an empty chat, while
// appending and clearing return the error.
Result<std::string> Service::OlderHistoryPath(const Context& ctx,
                                              const std::string& project) const {
  if (project.empty()) return workspacepaths::WorkspacePaths{dir_}.AgentHistoryPath("");
  if (!projects_) return Error("project directory provider is not configured");
  PLUVO_ASSIGN_OR_RETURN(std::string stored, projects_->ProjectDir(ctx, project));
  const std::string dir = strings::TrimSpaceCopy(stored);
  if (dir.empty()) return Errorf("project %s is not registered with projectDir", project);
  return filepath::Join(dir, "agent-history.jsonl");
}

// Brings the cached view of one session up to date and returns it. The steps are to drop a stale
// entry, read the events it lacks, fold them into a copy and cache the result. Null means there is
// neither a cached view nor an event. The caller holds mu_, which guards the cache and the read
// cursors.
Result<std::shared_ptr<const CachedChatView>> Service::ChatViewLocked(const Context& ctx,
                                                                      const std::string& project,
                                                                      const std::string& session) {
  PLUVO_ASSIGN_OR_RETURN(std::string path, JournalCacheKey(ctx, project, session));

  std::shared_ptr<const CachedChatView> entry = chat_cache_.Find(path);
  std::vector<agentcontracts::AgentEvent> events;
  std::string epoch;
  if (journals_) {
    // Another server may have written to, deleted or made anew the journal: the view is
    // kept only while the journal's head has the same epoch and has not gone back.
    PLUVO_ASSIGN_OR_RETURN(repository::agents::SessionJournalKey key,
                           JournalKey(ctx, project, session));
    Result<std::optional<repository::agents::SessionJournalHead>> head = journals_->Head(ctx, key);
    if (!head.ok()) return Errorf("reading agent session history: %w", head.error());
    // For an entry at epoch A and sequence 40, a head of A/45 keeps it and leads to a read from 40
    // on. A head of B/45 or A/30, or no head at all, drops it, and a journal that exists is then
    // read from 0.
    if (entry && !(*head && (*head)->epoch == entry->epoch &&
                   (*head)->last_sequence >= entry->last_sequence)) {
      chat_cache_.Erase(path);
      entry = nullptr;
    }
    if (*head) {
      epoch = (*head)->epoch;
      // When the head equals the entry's sequence, nothing is read and the cached view is returned
      // below.
      if (!entry || (*head)->last_sequence > entry->last_sequence) {
        PLUVO_ASSIGN_OR_RETURN(
            events, LoadAllEventsLocked(ctx, project, session, entry ? entry->last_sequence : 0));
      }
    }
  } else {
    // The file form has no head to ask, so length is the test for replacement, and the load runs
    // every time to find new lines.
    if (entry && !CacheValid(path, entry->file_offset)) {
      chat_cache_.Erase(path);
      entry = nullptr;
    }
    PLUVO_ASSIGN_OR_RETURN(
        events, LoadAllEventsLocked(ctx, project, session, entry ? entry->last_sequence : 0));
  }
  // Nothing new: the entry is returned as it is, or null when there was none.
  if (events.empty()) return entry;

  // Fold the new events into a copy of the cached conversations, so the entry is never
  // changed in place.
  auto next = std::make_shared<CachedChatView>();
  std::vector<AgentChatActivityRecord> activity;
  std::string last_event_id;
  std::string updated_at;
  if (entry) {
    // Folding resumes from the conversations, not from state.messages, because normalising has
    // turned "streaming" into "complete" there and the open message could no longer be recognised.
    // Activity has no such raw form and continues from the normalised list.
    next->conversations = entry->conversations;
    activity = entry->state.activity;
    next->last_sequence = entry->last_sequence;
    last_event_id = entry->state.last_event_id;
    updated_at = entry->state.updated_at;
  }
  for (const agentcontracts::AgentEvent& event : events) {
    projection_->ProjectAgentEvent(next->conversations, activity, event);
    // An event without a sequence is still projected but does not move the position the next load
    // starts from.
    if (event.sequence >= 1) next->last_sequence = event.sequence;
    if (!event.created_at.empty()) updated_at = event.created_at;
  }
  // The events are fully folded in, so their text is released before the messages are copied again
  // for the flat list.
  events.clear();
  // If no sequence has been seen, the id carried over from the entry stays.
  if (next->last_sequence > 0) last_event_id = std::to_string(next->last_sequence);
  std::vector<AgentChatMessageRecord> messages =
      projection_->FlattenConversationMessages(next->conversations);

  next->state = EmptyState(project, session);
  next->state.messages = projection_->NormalizeAgentChatMessages(std::move(messages));
  next->state.activity = projection_->NormalizeAgentChatActivity(std::move(activity));
  next->state.last_event_id = last_event_id;
  next->state.updated_at = updated_at;
  // Read after the load, so the offset belongs to the events just folded in; CacheValid later
  // compares it with the file's size.
  if (auto cursor = read_cursors_.find(path); cursor != read_cursors_.end()) {
    next->file_offset = cursor->second.offset;
  }
  next->epoch = epoch;
  chat_cache_.Put(path, next);
  // Returns the view itself rather than looking it up again, so the caller has it even if the
  // cache does not keep it.
  return next;
}

// Tells two empty results apart. A session asked for by name without events gives an empty state;
// when none was named, nullopt lets LoadChatLocked turn to the older history.
Result<std::optional<AgentChatStateResponse>> Service::LoadChatFromEventsLocked(
    const Context& ctx, const std::string& project, const std::string& requested) {
  std::string session = requested;
  if (session.empty()) {
    if (!sessions_) return Error("agent session repository is not initialized");
    Result<repository::agents::AgentSessionModel> latest =
        sessions_->FindLatestAgentSessionByProject(ctx, project);
    if (!latest.ok()) {
      // A project that has no session yet is an ordinary case, not a failure.
      if (Is(latest.error(), sqldb::ErrRecordNotFound())) return std::nullopt;
      return Errorf("reading latest agent session: %w", latest.error());
    }
    session = strings::TrimSpaceCopy(latest->session_id);
    if (session.empty()) return std::nullopt;
  }
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const CachedChatView> view,
                         ChatViewLocked(ctx, project, session));
  if (!view) {
    if (!requested.empty()) return EmptyState(project, session);
    return std::nullopt;
  }
  // The cached view is shared and const, so the answer is a copy that can be changed.
  AgentChatStateResponse out = view->state;
  view = nullptr;  // a view too large to keep goes before the copy is prepared for display
  // The running flag is read afresh for each answer instead of being cached, since the stored
  // status can change without a new event. If the row cannot be read, the flag stays false.
  if (sessions_) {
    if (Result<repository::agents::AgentSessionModel> row =
            sessions_->GetAgentSession(ctx, session);
        row.ok()) {
      out.running = StatusIsRunning(row->last_status);
    }
  }
  return out;
}

// Takes mu_ itself, unlike the methods whose names end in Locked, which rely on the caller's lock.
size_t Service::CachedChatViewBytes() {
  std::lock_guard lock(mu_);
  return chat_cache_.Bytes();
}

// The session journal comes first. The older history is used only when no session was named and
// the latest one has nothing to show.
Result<AgentChatStateResponse> Service::LoadChatLocked(const Context& ctx,
                                                       const std::string& project,
                                                       const std::string& session) {
  PLUVO_ASSIGN_OR_RETURN(std::optional<AgentChatStateResponse> journal,
                         LoadChatFromEventsLocked(ctx, project, session));
  if (journal) return std::move(*journal);
  AgentChatStateResponse state = EmptyState(project, session);
  if (!session.empty()) return state;

  Result<std::string> path = OlderHistoryPath(ctx, project);
  // A project without a usable directory has no older history, so the answer is an empty chat. The
  // database form makes this check too, though it does not use the path.
  if (!path.ok()) return state;
  if (journals_) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<AgentChatMessageRecord> records,
                           LoadDatabaseHistory(ctx, project, &state.updated_at));
    state.messages = projection_->NormalizeAgentChatMessages(std::move(records));
    return state;
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    // A history file that does not exist yet means an empty chat; other open failures are
    // reported.
    if (errno == ENOENT) return state;
    return Errorf("opening agent chat history: %w", SysError("open", *path, errno));
  }
  std::vector<AgentChatMessageRecord> records;
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.size() > kMaxHistoryLine) {
      return Errorf("reading agent chat history: %w", Error("line too long"));
    }
    if (strings::TrimSpaceCopy(line).empty()) continue;
    AgentChatMessageRecord record;
    // Unknown keys are accepted, but a line that cannot be decoded fails the whole load rather
    // than leaving a silent gap.
    if (Error err = json::Unmarshal(line, &record, {.allow_unknown_fields = true}); err) {
      return Errorf("decoding agent chat history line %d: %w", line_no, err);
    }
    records.push_back(std::move(record));
  }
  // getline stops at the end of the file and on a read error alike; bad() tells the error apart,
  // so a cut-off history is not returned as complete.
  if (in.bad()) return Errorf("reading agent chat history: %w", SysError("read", *path, errno));
  state.messages = projection_->NormalizeAgentChatMessages(std::move(records));
  struct stat st {};
  // The file's modification time serves as the update time. Seconds are widened to 64 bits before
  // scaling: 5 s and 250 ns become 5000000250. If stat fails, updated_at stays empty.
  if (::stat(path->c_str(), &st) == 0 && (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0)) {
    state.updated_at = FormatRFC3339Nano(
        Time::FromUnixNano(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec));
  }
  return state;
}

Result<AgentChatStateResponse> Service::LoadAgentChat(const Context& ctx,
                                                      std::string_view project_id,
                                                      std::string_view session_id) {
  const std::string project = domain::CleanProjectID(project_id);
  AgentChatStateResponse state;
  {
    // The gate is taken before mu_, here and in the append and clear methods; keep that order,
    // since opposite orders can deadlock.
    SharedGateHold hold(GateFor(project));
    if (init_error_) return init_error_;
    std::lock_guard lock(mu_);
    PLUVO_ASSIGN_OR_RETURN(state, LoadChatLocked(ctx, project, strings::TrimSpaceCopy(session_id)));
  }
  // Both locks are released by now, so preparing the copy for display does not hold up other
  // calls.
  return projection_->SanitizeAgentChatForDisplay(state);
}

Result<AgentChatStateResponse> Service::AppendAgentMessages(const Context& ctx,
                                                            std::string_view project_id,
                                                            const AgentChatAppendRequest& request) {
  std::string scope = strings::TrimSpaceCopy(project_id);
  // The project_id argument wins; the one in the request body counts only when the argument is
  // blank.
  if (scope.empty()) scope = strings::TrimSpaceCopy(request.project_id);
  const std::string project = domain::CleanProjectID(scope);
  AgentChatStateResponse state;
  {
    SharedGateHold hold(GateFor(project));
    if (init_error_) return init_error_;
    std::lock_guard lock(mu_);
    // Messages are normalised before they are stored, so the history holds filled-in ids, roles
    // and times, not only the answer.
    std::vector<AgentChatMessageRecord> messages =
        projection_->NormalizeAgentChatMessages(request.messages);
    // Comes before the path lookup, which needs the project to be registered with a directory.
    if (!project.empty() && projects_) PLUVO_TRY(projects_->EnsureProjectRecord(ctx, project));
    PLUVO_ASSIGN_OR_RETURN(std::string path, OlderHistoryPath(ctx, project));
    if (journals_) {
      PLUVO_TRY(AppendDatabaseHistory(ctx, project, messages));
      PLUVO_ASSIGN_OR_RETURN(state, LoadChatLocked(ctx, project, ""));
      return projection_->SanitizeAgentChatForDisplay(state);
    }
    if (Error err = MakeHistoryDirs(filepath::Dir(path)); err) {
      return Errorf("creating agent chat history directory: %w", err);
    }
    // O_APPEND puts each write at the current end of the file, O_NOFOLLOW refuses a link as the
    // last path component, and the mode applies only when the file is created.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kHistoryMode);
    if (fd < 0) {
      return Errorf("opening agent chat history for append: %w", SysError("open", path, errno));
    }
    for (const AgentChatMessageRecord& message : messages) {
      Result<std::string> line = json::MarshalChecked(message);
      if (!line.ok()) {
        ::close(fd);
        return Errorf("encoding agent chat message %s: %w", message.id, line.error());
      }
      // The newline joins the same buffer as the record, since loading splits the history at
      // newlines.
      line->push_back('\n');
      if (Error err = WriteLine(fd, path, *line); err) {
        ::close(fd);
        return Errorf("appending agent chat message %s: %w", message.id, err);
      }
    }
    // Checked because some file systems report a failed write only on close.
    if (::close(fd) != 0) {
      return Errorf("closing agent chat history: %w", SysError("close", path, errno));
    }
    // The answer follows the usual loading order: the latest session's journal if it has events,
    // otherwise the history just written.
    PLUVO_ASSIGN_OR_RETURN(state, LoadChatLocked(ctx, project, ""));
  }
  return projection_->SanitizeAgentChatForDisplay(state);
}

// Clears the scope's older history and its session journals in whichever form is in use, then
// removes the session directories. It stops at the first error, so steps already done stay done.
Result<AgentChatStateResponse> Service::ClearAgentChat(const Context& ctx,
                                                       std::string_view project_id) {
  const std::string project = domain::CleanProjectID(project_id);
  {
    SharedGateHold hold(GateFor(project));
    if (init_error_) return init_error_;
    std::lock_guard lock(mu_);
    if (!project.empty() && projects_) PLUVO_TRY(projects_->EnsureProjectRecord(ctx, project));
    PLUVO_ASSIGN_OR_RETURN(std::string path, OlderHistoryPath(ctx, project));
    if (journals_) {
      if (Error err = journals_->ClearHistory(ctx, project); err) {
        return Errorf("clearing agent chat history: %w", err);
      }
      // The scope's own sessions; account sessions keep theirs, as with the files.
      if (Error err = journals_->DeleteScopeJournals(ctx, project); err) {
        return Errorf("clearing agent session histories: %w", err);
      }
      // Cached views are forgotten after the stored journals are gone and while mu_ is still held.
      // An empty account selects the scope's own sessions, matching what was deleted.
      ForgetDatabaseViewsLocked(
          [&](const std::string& account, const std::string& p, const std::string&) {
            return account.empty() && p == project;
          });
    } else {
      if (Error err = MakeHistoryDirs(filepath::Dir(path)); err) {
        return Errorf("creating agent chat history directory: %w", err);
      }
      // A link in the project directory must not aim the truncation at a file elsewhere.
      const int fd =
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kHistoryMode);
      // The file is left in place with no content, which loads as an empty history; the descriptor
      // is needed only for the truncation.
      if (fd < 0 || ::close(fd) != 0) {
        return Errorf("clearing agent chat history: %w", SysError("open", path, errno));
      }
    }
    // Session directories may hold more than the journal; they go in either form.

    if (Result<std::string> dir = SessionsDir(ctx, project); dir.ok()) {
      // The trailing slash keeps a sibling such as agent-sessions-old from matching.
      const std::string prefix = *dir + "/";
      // Runs before the removal; if it fails, the directories are left alone.
      PLUVO_TRY(ForgetJournalsLocked(
          [&](const std::string& journal, const std::string&) {
            return strings::HasPrefix(journal, prefix);
          },
          *dir));
      // The sessions directory sits in <root>/.quorvel-pluvo; removal stays below the root
      // and never follows a link.
      const std::string root = filepath::Dir(filepath::Dir(*dir));
      // Two steps up from /w/.quorvel-pluvo/agent-sessions give /w, and the path removed is
      // relative to that root.
      Result<ConfinedRoot> confined = ConfinedRoot::Open(root);
      Error removed =
          confined.ok() ? confined->RemoveAll(".quorvel-pluvo/agent-sessions") : confined.error();
      // A failure to open the root lands in the same variable, so a missing root and a missing
      // sessions directory both count as already cleared.
      if (removed && !IsNotExist(removed)) {
        return Errorf("clearing agent session histories: %w", removed);
      }
    }
  }
  // Built fresh instead of loaded, so the answer is an empty chat stamped with the time of
  // clearing.
  AgentChatStateResponse state = EmptyState(project, "");
  state.updated_at = platform::timestamp::NowRFC3339Nano();
  return projection_->SanitizeAgentChatForDisplay(state);
}

}  // namespace pluvo::service::chat
