// The database form of the session journals and the plain history: the checks, records and
// texts of the files, with the sequences given out by the database.
#include <chrono>

#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/chat/stored_values.h"

namespace pluvo::service::chat {
namespace {

// Does for the database journals what kDeltaIndexEvery does for the files.
constexpr auto kDatabaseIndexEvery = std::chrono::seconds(2);

// The type is trimmed by then.
bool IsStreamedPiece(const agentcontracts::AgentEvent& event) {
  return strings::HasSuffix(event.type, ".delta");
}

// The cache key of a database journal. Journal paths are absolute, so the two kinds never
// meet; the lengths keep any account id apart from the rest.
std::string ViewKey(const repository::agents::SessionJournalKey& key) {
  // Account "ab", project "p1" and session "s:1" give "db:2:ab2:p1s:1". The session needs no
  // length because it is whatever is left.
  return Sprintf("db:%d:%s%d:%s%s", key.account_id.size(), key.account_id, key.project_id.size(),
                 key.project_id, key.session_id);
}

// The key back from ViewKey's text; false for a journal path.
bool ParseViewKey(std::string_view text, repository::agents::SessionJournalKey* key) {
  // On false, key may already be partly filled, so callers must not use it then.
  if (!strings::HasPrefix(text, "db:")) return false;
  text.remove_prefix(3);
  // Reads one "length:text" field and moves past it: "2:ab2:p1s:1" gives "ab" and leaves
  // "2:p1s:1". An empty account is written as "0:" and reads back as empty.
  auto field = [&](std::string* out) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    size_t n = 0;
    for (char c : text.substr(0, colon)) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    text.remove_prefix(colon + 1);
    // A length beyond the remaining text means the text did not come from ViewKey; accepting it
    // would give a shortened field.
    if (n > text.size()) return false;
    *out = std::string(text.substr(0, n));
    text.remove_prefix(n);
    return true;
  };
  if (!field(&key->account_id) || !field(&key->project_id)) return false;
  key->session_id = std::string(text);
  return true;
}

// The database entry needs a time, so a created_at that yields the zero time is replaced by the
// current one.
Time StoredTime(const std::string& created_at) {
  Time at = domain::TimeFromString(created_at);
  return at.IsZero() ? Time::Now() : at;
}

// Appends the event as its journal line, with the sequence the database gives it (set on
// event); once: only when no event of its id is there.
Result<repository::agents::AppendedJournalEvent> AppendJournalLine(
    const Context& ctx, const repository::agents::SessionJournalRepository& journals,
    const repository::agents::SessionJournalKey& key, agentcontracts::AgentEvent& event,
    bool once) {
  // Kept outside the callback so that a failure to encode is reported as such and not as a
  // database failure.
  Error encoding;
  Result<repository::agents::AppendedJournalEvent> appended = journals.Append(
      ctx, key, event.id, StoredTime(event.created_at),
      [&](int64_t sequence) -> Result<std::string> {
        // The number is known only inside the callback and is part of the stored line, so the
        // encoding has to happen here. Through the reference, the caller's event gets the number
        // as well.
        event.sequence = sequence;
        Result<std::string> line = json::MarshalChecked(event);
        if (!line.ok()) encoding = line.error();
        return line;
      },
      once);
  if (encoding) return Errorf("encoding agent event %s: %w", event.id, encoding);
  if (!appended.ok()) return Errorf("appending agent event %s: %w", event.id, appended.error());
  return appended;
}

}  // namespace

// The counterpart of JournalPath, with the same checks and errors: a session owned by an account
// has that account in its key, another has an empty one.
Result<repository::agents::SessionJournalKey> Service::JournalKey(
    const Context& ctx, const std::string& project, const std::string& raw_session) const {
  const std::string session = domain::CleanProjectID(raw_session);
  if (session.empty()) return Error("sessionID is required");
  // The ids a file name could not tell apart stay refused, as with the files.
  if (session != strings::TrimSpaceCopy(raw_session)) {
    return Errorf("invalid sessionID %s: not usable as a file name", raw_session);
  }
  if (sessions_) {
    Result<repository::agents::AgentSessionModel> row = sessions_->GetAgentSession(ctx, session);
    if (row.ok() && !row->owner_account_id.empty()) {
      if (project != row->project_id) return Error("session scope mismatch");
      return repository::agents::SessionJournalKey{row->owner_account_id, project, session};
    }
    // As with the files, only a missing row may lead to the key without an account; after another
    // error the owner is simply not known.
    if (!row.ok() && !Is(row.error(), sqldb::ErrRecordNotFound())) return row.error();
  }
  // A project session needs its project registered, as its file would.
  PLUVO_TRY(SessionsDir(ctx, project).error());
  return repository::agents::SessionJournalKey{"", project, session};
}

// One key for either storage form: the file path, or the text from ViewKey. The forget methods
// recognise their own entries in the shared cache by it.
Result<std::string> Service::JournalCacheKey(const Context& ctx, const std::string& project,
                                             const std::string& session) const {
  if (!journals_) return JournalPath(ctx, project, session);
  PLUVO_ASSIGN_OR_RETURN(repository::agents::SessionJournalKey key,
                         JournalKey(ctx, project, session));
  return ViewKey(key);
}

// Updates the index first, then appends, the same order as AppendLocked. There is no buffer here,
// so each event goes to the database at once.
Result<agentcontracts::AgentEvent> Service::AppendToDatabase(const Context& ctx,
                                                             agentcontracts::AgentEvent event) {
  if (event.session_id.empty()) return Error("agent event sessionID is required");
  if (projects_) PLUVO_TRY(projects_->EnsureProjectRecord(ctx, event.project_id));
  PLUVO_ASSIGN_OR_RETURN(repository::agents::SessionJournalKey key,
                         JournalKey(ctx, event.project_id, event.session_id));
  // Streamed pieces refresh the index at most every 2 s, as with the files.
  const Clock::time_point now = time_.Now();
  bool index = true;
  {
    std::lock_guard lock(mu_);
    // The reference points into a map guarded by mu_ and must not be used after this block. The
    // lock ends before the database calls, so a slow one does not hold up other sessions.
    IndexPace& pace = index_paces_[ViewKey(key)];
    // Pieces at 0, 0.5, 1.9 and 2.1 s update the index at 0 and 2.1 s. An event of another type
    // updates it regardless and restarts the interval.
    if (IsStreamedPiece(event) && pace.indexed && now - pace.last_index < kDatabaseIndexEvery) {
      index = false;
    } else {
      pace.indexed = true;
      // Noted before the update itself runs, so that pieces arriving at the same time don't all do
      // it.
      pace.last_index = now;
    }
  }
  if (index) PLUVO_TRY(UpsertIndex(ctx, event));
  PLUVO_TRY(AppendJournalLine(ctx, *journals_, key, event, false).error());
  return event;
}

// The bool is true when the event was written now. Otherwise the event returned is the one stored
// earlier under that id, with its own sequence and content rather than the caller's.
Result<std::pair<agentcontracts::AgentEvent, bool>> Service::AppendOnceToDatabase(
    const Context& ctx, agentcontracts::AgentEvent event) {
  if (event.session_id.empty()) return Error("agent event sessionID is required");
  if (projects_) PLUVO_TRY(projects_->EnsureProjectRecord(ctx, event.project_id));
  PLUVO_ASSIGN_OR_RETURN(repository::agents::SessionJournalKey key,
                         JournalKey(ctx, event.project_id, event.session_id));
  // The database decides whether the id is there, across servers; the index follows only
  // an event written now.
  PLUVO_ASSIGN_OR_RETURN(repository::agents::AppendedJournalEvent appended,
                         AppendJournalLine(ctx, *journals_, key, event, true));
  if (!appended.written) {
    agentcontracts::AgentEvent stored;
    if (Error err = DecodeStoredAgentEvent(appended.event_json, &stored); err) {
      return Errorf("decoding agent event %s: %w", event.id, err);
    }
    return std::make_pair(std::move(stored), false);
  }
  PLUVO_TRY(UpsertIndex(ctx, event));
  {
    std::lock_guard lock(mu_);
    IndexPace& pace = index_paces_[ViewKey(key)];
    // This event has just updated the index, so a streamed piece right after it can skip that.
    pace.indexed = true;
    pace.last_index = time_.Now();
  }
  return std::make_pair(std::move(event), true);
}

// Needs no cursor, since the database selects by sequence. Skipped lines are not made up for, so
// the result may be shorter than limit even when more events follow.
Result<std::vector<agentcontracts::AgentEvent>> Service::LoadDatabaseEvents(
    const Context& ctx, const repository::agents::SessionJournalKey& key, int64_t after_sequence,
    int limit) const {
  Result<std::vector<std::string>> lines = journals_->LoadAfter(ctx, key, after_sequence, limit);
  if (!lines.ok()) return Errorf("reading agent session history: %w", lines.error());
  std::vector<agentcontracts::AgentEvent> out;
  out.reserve(lines->size());
  for (const std::string& line : *lines) {
    agentcontracts::AgentEvent event;
    if (Error err = DecodeStoredAgentEvent(line, &event); err) {
      Log().Warn("skipping undecodable agent session history line",
                 {{"session", key.session_id}, {"error", err.Message()}});
      continue;
    }
    out.push_back(std::move(event));
  }
  return out;
}

// Unlike the event replay, one undecodable line fails the whole load, and the error gives its
// position counted from 1.
Result<std::vector<AgentChatMessageRecord>> Service::LoadDatabaseHistory(
    const Context& ctx, const std::string& project, std::string* updated_at) const {
  Result<repository::agents::SessionJournalRepository::HistoryLines> stored =
      journals_->LoadHistory(ctx, project);
  if (!stored.ok()) return Errorf("reading agent chat history: %w", stored.error());
  std::vector<AgentChatMessageRecord> records;
  int line_no = 0;
  for (const std::string& line : stored->lines) {
    ++line_no;
    AgentChatMessageRecord record;
    // Fields this build does not know are ignored, so records carrying extra ones can still be
    // read.
    if (Error err = json::Unmarshal(line, &record, {.allow_unknown_fields = true}); err) {
      return Errorf("decoding agent chat history line %d: %w", line_no, err);
    }
    records.push_back(std::move(record));
  }
  // Written only when the database has a time; otherwise the caller's string stays as it was.
  if (stored->updated_at) *updated_at = FormatRFC3339Nano(*stored->updated_at);
  return records;
}

// Encodes all messages before the database is called, so one that can't be encoded leaves nothing
// of the batch stored.
Error Service::AppendDatabaseHistory(const Context& ctx, const std::string& project,
                                     const std::vector<AgentChatMessageRecord>& messages) const {
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  for (const AgentChatMessageRecord& message : messages) {
    Result<std::string> line = json::MarshalChecked(message);
    if (!line.ok()) return Errorf("encoding agent chat message %s: %w", message.id, line.error());
    lines.push_back(std::move(line).value());
  }
  if (Error err = journals_->AppendHistoryLines(ctx, project, lines, Time::Now()); err) {
    return Errorf("appending agent chat history: %w", err);
  }
  return Error();
}

// Drops the cached chats and index intervals of the matching database journals. Needs mu_ held,
// which guards index_paces_.
void Service::ForgetDatabaseViewsLocked(
    const std::function<bool(const std::string& account, const std::string& project,
                             const std::string& session)>& matches) {
  auto drop = [&](const std::string& view_key) {
    repository::agents::SessionJournalKey key;
    // The cache may also hold file paths; they fail to parse, so they are kept and matches is not
    // asked about them.
    return ParseViewKey(view_key, &key) && matches(key.account_id, key.project_id, key.session_id);
  };
  chat_cache_.EraseIf(drop);
  for (auto it = index_paces_.begin(); it != index_paces_.end();) {
    // erase returns the next valid iterator; advancing an erased one would be undefined.
    it = drop(it->first) ? index_paces_.erase(it) : std::next(it);
  }
}

}  // namespace pluvo::service::chat
