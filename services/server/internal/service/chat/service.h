// chat::Service: the agent session journals and chat history files of one workspace. A
// project session keeps its files below the project directory, in
// <project>/.quorvel-pluvo/agent-sessions; a global session below the workspace's own
// .quorvel-pluvo directory. Every project has a gate: file work holds it shared, and the
// project lifecycle suspends the project (holds it exclusively) while the directory moves
// or disappears.
//
//   auto chat = chat::NewService(dir, repos.agent_sessions, ensurer, init_error);
//   lifecycle.SetProjectHistorySuspender(projects::HistorySuspenderFor(chat));
//   PLUVO_TRY(chat->DeleteAgentSessionFiles(ctx, "demo", "session-1"));
//
// Every persisted agent event goes to its session's journal (<sessions dir>/<session>.jsonl,
// one JSON line per event) with a sequence per file; replays read the lines back by
// sequence, resuming at the byte where the last replay of the journal stopped, and read the
// values an earlier version stored as they are written now (stored_values.h). A session's
// chat view is projected from its journal and cached while the file only grows, within a
// bound in bytes (chat_view_cache.h): a view past it is read from the journal again; a scope
// without journal events shows its older plain history file, "agent-history.jsonl".
//
// Given a session journal repository, the journals and the plain history live in the
// database instead, so that servers at other workspace paths on the same database see
// them: the database gives out the sequences, a cached chat view is checked against the
// journal's head (its last sequence and epoch) before use, and streamed events are written
// at once (a sequence held back in a buffer would be skipped by another server's replay).
// The project gate, the id checks, the index upkeep and its pacing stay as they are.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "packages/base/clock.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/domain/wait_interval.h"
#include "services/server/internal/repository/agents/repositories.h"
#include "services/server/internal/repository/agents/session_journal_repository.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"
#include "services/server/internal/service/chat/chat_projection.h"
#include "services/server/internal/service/chat/chat_records.h"
#include "services/server/internal/service/chat/chat_view_cache.h"
#include "services/server/internal/service/chat/project_gate.h"
#include "services/server/internal/service/events/broker.h"
#include "services/server/internal/service/projects/project_suspenders.h"

namespace pluvo::service::chat {

// What the chat service needs of the project registry: that a project is registered
// before its journal is written, and where its directory is. The project services of the
// workspace provide both.
class ProjectEnsurer {
 public:
  virtual ~ProjectEnsurer() = default;
  [[nodiscard]] virtual Error EnsureProjectRecord(const Context& ctx,
                                                  std::string_view project_id) const = 0;
  [[nodiscard]] virtual Result<std::string> ProjectDir(const Context& ctx,
                                                       std::string_view project_id) const = 0;
};

// One interval during which a run waited for the user.
using WaitInterval = domain::WaitInterval;

struct WaitReading {
  std::vector<WaitInterval> intervals;
  bool partial = false;
};

class Service : public projects::ProjectChatJournals {
 public:
  // The directory is resolved like a configured workspace directory; the repository and
  // the ensurer may be absent; without a projection the chat view folds plain messages
  // only. The time source paces the flushes and index updates of streamed events. With
  // journals the session journals and plain histories are kept there, not in files.
  Service(std::string_view workspace_dir,
          std::shared_ptr<repository::agents::AgentSessionRepository> sessions,
          std::shared_ptr<const ProjectEnsurer> projects, Error init_error,
          std::shared_ptr<const ChatProjection> projection = nullptr,
          const TimeSource& time = RealTime(),
          std::shared_ptr<const repository::agents::SessionJournalRepository> journals = nullptr);

  const std::string& Dir() const { return dir_; }
  const Error& InitErr() const { return init_error_; }
  const std::shared_ptr<repository::agents::AgentSessionRepository>& session_repository() const {
    return sessions_;
  }

  // Takes the gate of the cleaned project id exclusively, closes the project's journal
  // writers and forgets its read cursors, and gives the function that releases the gate;
  // the release runs once however often it is called, from any thread.
  [[nodiscard]] Result<projects::ReleaseFunc> SuspendProject(std::string_view project_id) override;

  // Removes a session's journal (<sessions dir>/<session>.jsonl) and its session directory
  // with everything in it, holding the project's gate shared. Both ids are cleaned; an
  // empty session id fails with "sessionID is required". A project session needs the
  // ensurer for the project's directory ("project directory provider is not configured"
  // without one). Files already gone are no error; other failures are all reported,
  // joined, as "deleting agent session files: %w". Removal never follows a symbolic link
  // and never leaves the project (or, for a global session, the workspace) directory.
  [[nodiscard]] Error DeleteAgentSessionFiles(const Context& ctx, std::string_view project_id,
                                              std::string_view session_id);

  // Writes the event to its session's journal with the next sequence of that file and
  // refreshes the session index from it; gives the event as written. ".delta" events stay
  // buffered for up to 100 ms (a writer thread writes them out when no later event does)
  // and refresh the index at most every 2 s.
  [[nodiscard]] Result<agentcontracts::AgentEvent> AppendAgentEvent(
      const Context& ctx, agentcontracts::AgentEvent event);
  // Appends the event unless a line of its id is in the journal already, and forces the
  // journal to stable storage; the stored event and whether it was written now.
  [[nodiscard]] Result<std::pair<agentcontracts::AgentEvent, bool>> AppendAgentEventOnce(
      const Context& ctx, agentcontracts::AgentEvent event);
  // The session's events above after_sequence in file order, at most limit (1000 when 0
  // or less); none for an empty session id or a missing journal.
  [[nodiscard]] Result<std::vector<agentcontracts::AgentEvent>> LoadAgentEvents(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      int64_t after_sequence, int limit);
  // Writes out every writer's buffer.
  [[nodiscard]] Error FlushAgentEvents();

  // The chat view of a session, or with an empty session id of the scope's latest session
  // (its older history file when that session has no journal events); prepared for display.
  [[nodiscard]] Result<AgentChatStateResponse> LoadAgentChat(const Context& ctx,
                                                             std::string_view project_id,
                                                             std::string_view session_id);
  // Appends plain messages to the scope's older history file (the argument's project, else
  // the request's) and gives the scope's chat view afterwards.
  [[nodiscard]] Result<AgentChatStateResponse> AppendAgentMessages(
      const Context& ctx, std::string_view project_id, const AgentChatAppendRequest& request);
  // Empties the scope's older history file and removes the journals and session
  // directories of all its sessions (account sessions keep theirs); the index rows stay.
  [[nodiscard]] Result<AgentChatStateResponse> ClearAgentChat(const Context& ctx,
                                                              std::string_view project_id);

  // Run diagnostics, read from the run's conversation in the session's chat view.
  // The intervals a run waited for the user (a card until its resolution, its expiry or
  // until) and whether they may be incomplete; an error means the reading is partial.
  [[nodiscard]] Result<WaitReading> ReadRunInteractionWaits(const Context& ctx,
                                                            std::string_view project_id,
                                                            std::string_view session_id,
                                                            std::string_view run_id, Time until);
  // The run's messages of kind "tool", in order, prepared for display.
  [[nodiscard]] Result<std::vector<AgentChatMessageRecord>> ReadRunToolMessages(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view run_id);
  // The run's last 200 messages, prepared for display, and whether there were more.
  [[nodiscard]] Result<std::pair<std::vector<AgentChatMessageRecord>, bool>> ReadRunDebugMessages(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view run_id);

  // Removes an account session's directory (with its journal) below the workspace's
  // account directories; a blank session id fails with "sessionID is required".
  [[nodiscard]] Error DeleteAccountSessionFiles(std::string_view account_id,
                                                std::string_view session_id);

  // What the cached chat views of sessions hold together, counted in bytes; never above
  // kChatViewCacheBytes.
  [[nodiscard]] size_t CachedChatViewBytes();

  // Stops the writer thread of buffered events and closes the open session journal writers;
  // a later append opens a new one.
  [[nodiscard]] virtual Error Close();

  virtual ~Service() = default;

 private:
  struct JournalWriter;
  struct ReadCursor {
    int64_t sequence = 0;
    int64_t offset = 0;
  };
  // The paced index refreshes of a database journal's streamed events.
  struct IndexPace {
    bool indexed = false;
    Clock::time_point last_index;
  };

  std::shared_ptr<ProjectGate> GateFor(const std::string& clean_project_id);
  Result<std::string> JournalPath(const Context& ctx, const std::string& project,
                                  const std::string& session) const;
  Result<std::string> SessionsDir(const Context& ctx, const std::string& project) const;
  Result<std::shared_ptr<JournalWriter>> WriterFor(const std::string& project,
                                                   const std::string& path);
  Result<agentcontracts::AgentEvent> AppendLocked(const Context& ctx, JournalWriter& writer,
                                                  agentcontracts::AgentEvent event);
  Error UpsertIndex(const Context& ctx, const agentcontracts::AgentEvent& event) const;
  using JournalMatch =
      std::function<bool(const std::string& path, const std::string& writer_project)>;
  // Closes and drops the writers that match, and forgets the sequences, cursors and chat
  // views of their journals and of every journal below dir_prefix (when not empty); close
  // errors joined. The Locked form runs with mu_ held.
  Error ForgetJournals(const JournalMatch& matches, const std::string& dir_prefix);
  Error ForgetJournalsLocked(const JournalMatch& matches, const std::string& dir_prefix);
  // One replay batch of a journal, with mu_ held; LoadAllEventsLocked reads to the end.
  Result<std::vector<agentcontracts::AgentEvent>> LoadEventsLocked(const Context& ctx,
                                                                   const std::string& project,
                                                                   const std::string& session,
                                                                   int64_t after_sequence,
                                                                   int limit);
  Result<std::vector<agentcontracts::AgentEvent>> LoadAllEventsLocked(const Context& ctx,
                                                                      const std::string& project,
                                                                      const std::string& session,
                                                                      int64_t after_sequence);
  // The session's view projected to its journal's last line, from the cache where it is
  // kept and current, else from the journal; null when the journal has no events. The
  // session is the resolved one (not empty).
  Result<std::shared_ptr<const CachedChatView>> ChatViewLocked(const Context& ctx,
                                                               const std::string& project,
                                                               const std::string& session);
  // The chat view without display preparation, with mu_ held.
  Result<AgentChatStateResponse> LoadChatLocked(const Context& ctx, const std::string& project,
                                                const std::string& session);
  // The journal's view, or none when the scope's latest session has no events.
  Result<std::optional<AgentChatStateResponse>> LoadChatFromEventsLocked(
      const Context& ctx, const std::string& project, const std::string& session);
  Result<std::string> OlderHistoryPath(const Context& ctx, const std::string& project) const;
  // The chat view cache's key of a session: its journal path, or with the database form the
  // text of its journal key.
  Result<std::string> JournalCacheKey(const Context& ctx, const std::string& project,
                                      const std::string& session) const;

  // The database form (journals_db.cc). The key checks what JournalPath checks.
  Result<repository::agents::SessionJournalKey> JournalKey(const Context& ctx,
                                                           const std::string& project,
                                                           const std::string& raw_session) const;
  Result<agentcontracts::AgentEvent> AppendToDatabase(const Context& ctx,
                                                      agentcontracts::AgentEvent event);
  Result<std::pair<agentcontracts::AgentEvent, bool>> AppendOnceToDatabase(
      const Context& ctx, agentcontracts::AgentEvent event);
  Result<std::vector<agentcontracts::AgentEvent>> LoadDatabaseEvents(
      const Context& ctx, const repository::agents::SessionJournalKey& key, int64_t after_sequence,
      int limit) const;
  Result<std::vector<AgentChatMessageRecord>> LoadDatabaseHistory(const Context& ctx,
                                                                  const std::string& project,
                                                                  std::string* updated_at) const;
  Error AppendDatabaseHistory(const Context& ctx, const std::string& project,
                              const std::vector<AgentChatMessageRecord>& messages) const;
  // Drops the cached views of the database journals that match.
  void ForgetDatabaseViewsLocked(
      const std::function<bool(const std::string& account, const std::string& project,
                               const std::string& session)>& matches);
  // Loads the chat (keeping its cache current) and gives a copy of the run's conversation
  // as the cache holds it; empty without one. found tells whether there was one.
  Result<AgentConversationRecord> RunConversation(const Context& ctx, std::string_view project_id,
                                                  std::string_view session_id,
                                                  std::string_view run_id, bool* found);
  Result<std::shared_ptr<JournalWriter>> PrepareAppend(const Context& ctx,
                                                       agentcontracts::AgentEvent& event);
  // Has the writer thread write out what is still buffered at due, starting the thread
  // when it does not run. Called with a writer's mutex held.
  void ScheduleFlush(Clock::time_point due);
  void FlushLoop(std::stop_token stop);
  // Writes out every buffer that has waited its interval; the earliest due time of those
  // still waiting.
  std::optional<Clock::time_point> FlushDueWriters();

  std::string dir_;
  std::shared_ptr<repository::agents::AgentSessionRepository> sessions_;
  std::shared_ptr<const ProjectEnsurer> projects_;
  Error init_error_;
  std::shared_ptr<const ChatProjection> projection_;
  const TimeSource& time_;
  std::shared_ptr<const repository::agents::SessionJournalRepository> journals_;

  std::mutex gates_mu_;
  // One gate per project ever touched; the empty id is the global scope. A release
  // function keeps its gate alive.
  std::map<std::string, std::shared_ptr<ProjectGate>> gates_;

  // Guards the maps below, keyed by journal path; never held while an append writes.
  std::mutex mu_;
  std::map<std::string, int64_t> last_sequences_;
  std::map<std::string, ReadCursor> read_cursors_;
  ChatViewCache chat_cache_;
  std::map<std::string, std::shared_ptr<JournalWriter>> writers_;
  // By journal cache key; the database form only.
  std::map<std::string, IndexPace> index_paces_;

  // The writer thread of buffered events, so that a streamed piece reaches its journal even
  // when no later event comes (a stalled model, then a crash, must not lose what was shown).
  // flush_mu_ is never held while a writer's mutex or mu_ is taken.
  std::mutex flush_mu_;
  std::condition_variable_any flush_cv_;
  std::optional<Clock::time_point> flush_due_;
  // Last, so that it stops and is joined before anything it uses goes.
  std::jthread flusher_;
};

// Never null.
[[nodiscard]] std::shared_ptr<Service> NewService(
    std::string_view workspace_dir,
    std::shared_ptr<repository::agents::AgentSessionRepository> sessions,
    std::shared_ptr<const ProjectEnsurer> projects, Error init_error,
    std::shared_ptr<const ChatProjection> projection = nullptr, const TimeSource& time = RealTime(),
    std::shared_ptr<const repository::agents::SessionJournalRepository> journals = nullptr);

// The agent event broker's journal: every event it persists goes to its session's journal,
// which gives it its sequence. Appends outlive the request that published the event.
[[nodiscard]] events::PersistFunc AgentEventJournal(std::shared_ptr<Service> chat);

}  // namespace pluvo::service::chat
