// SessionJournalRepository: the agent session journals and the plain chat history lines
// of a scope, kept in the database for servers that share one. A journal is named by its
// account (empty for none), project (empty for the global scope) and session; its head row
// holds the last sequence given out and an epoch that changes when the journal is made
// anew, so a cached view of it can be checked with one read.
//
//   SessionJournalRepository journals(db);
//   PLUVO_ASSIGN_OR_RETURN(auto appended, journals.Append(ctx, key, "evt-1", now, encode, false));
//   PLUVO_ASSIGN_OR_RETURN(auto lines, journals.LoadAfter(ctx, key, appended.sequence - 1, 100));
//
// Sequences are handed out under the head row's lock in the transaction that inserts the
// event, so appenders of one journal, on any server, commit in sequence order: a reader
// never sees a sequence before every lower one is there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/handle.h"

namespace pluvo::repository::agents {

struct SessionJournalKey {
  std::string account_id;
  std::string project_id;
  std::string session_id;
};

struct SessionJournalHead {
  int64_t last_sequence = 0;
  std::string epoch;
};

struct AppendedJournalEvent {
  int64_t sequence = 0;
  std::string event_json;
  bool written = false;  // false: the event id was there already (event_json is the stored one)
};

// Gives the stored text of an event once its sequence is known.
using JournalEventEncoder = std::function<Result<std::string>(int64_t sequence)>;

class SessionJournalRepository {
 public:
  explicit SessionJournalRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // Appends the event with the journal's next sequence. With once, an event of the same id
  // already in the journal is given back instead (written false) and nothing changes.
  [[nodiscard]] Result<AppendedJournalEvent> Append(const Context& ctx,
                                                    const SessionJournalKey& key,
                                                    std::string_view event_id, Time created_at,
                                                    const JournalEventEncoder& encode,
                                                    bool once) const;
  // The stored texts of the events above after_sequence, by sequence, at most limit.
  [[nodiscard]] Result<std::vector<std::string>> LoadAfter(const Context& ctx,
                                                           const SessionJournalKey& key,
                                                           int64_t after_sequence, int limit) const;
  // None when the journal has no head (never written, or deleted).
  [[nodiscard]] Result<std::optional<SessionJournalHead>> Head(const Context& ctx,
                                                               const SessionJournalKey& key) const;

  // Deletes a journal with its events.
  [[nodiscard]] Error DeleteJournal(const Context& ctx, const SessionJournalKey& key) const;
  // Deletes the account's journals of the session, in whatever project.
  [[nodiscard]] Error DeleteAccountJournals(const Context& ctx, std::string_view account_id,
                                            std::string_view session_id) const;
  // Deletes the journals of the scope's sessions that belong to no account.
  [[nodiscard]] Error DeleteScopeJournals(const Context& ctx, std::string_view project_id) const;

  // The scope's plain history: lines are appended in order, read back whole.
  [[nodiscard]] Error AppendHistoryLines(const Context& ctx, std::string_view project_id,
                                         const std::vector<std::string>& lines, Time at) const;
  struct HistoryLines {
    std::vector<std::string> lines;
    std::optional<Time> updated_at;  // of the last line
  };
  [[nodiscard]] Result<HistoryLines> LoadHistory(const Context& ctx,
                                                 std::string_view project_id) const;
  [[nodiscard]] Error ClearHistory(const Context& ctx, std::string_view project_id) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::agents
