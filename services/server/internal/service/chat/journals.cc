// Session journals: path resolution, the buffered writers with their sequences, the index
// upkeep and the replay by sequence with byte cursors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/log.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/chat/service.h"
#include "services/server/internal/service/chat/stored_values.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::chat {
namespace {

// A batch holds whole lines, so a line longer than this has the buffer to itself and goes out in
// one piece.
constexpr size_t kWriterBuffer = 64 * 1024;
// The longest a buffered event is meant to wait in memory. It serves both the check in
// AppendLocked and the due times of the background flusher.
constexpr auto kDeltaFlushEvery = std::chrono::milliseconds(100);
// A run can stream many pieces a second, and each index update costs a read and a write of the
// session row, so streamed pieces share one update per interval.
constexpr auto kDeltaIndexEvery = std::chrono::seconds(2);
// Stands in for a limit of zero or less, and is the page size with which LoadAllEventsLocked walks
// a whole journal.
constexpr int kDefaultReplayLimit = 1000;
// Chat content is private to the account running the server.
constexpr mode_t kJournalMode = 0600;
// The owner needs the execute bit as well, or the files inside the directory could not be reached.
constexpr mode_t kJournalDirMode = 0700;

// Decides which events may wait: "agent.message.delta" can stay in the buffer for a moment, while
// "agent.run.completed" is written out and indexed at once.
bool IsBuffered(const agentcontracts::AgentEvent& event) {
  return strings::HasSuffix(strings::TrimSpaceCopy(event.type), ".delta");
}

// Maps an event type to the status kept in the session index. An empty result means the event says
// nothing about the status, and UpsertIndex then keeps the stored one.
std::string StatusOf(std::string_view type) {
  const std::string t = strings::TrimSpaceCopy(type);
  if (t == "agent.run.started" || t == "agent.message.accepted") return "running";
  if (t == "agent.run.completed") return "completed";
  if (t == "agent.run.failed") return "failed";
  if (t == "agent.run.cancelled") return "cancelled";
  return "";
}

bool IsBlank(std::string_view line) { return strings::TrimSpaceCopy(line).empty(); }

// Creates the missing parents first by recursion, which ends at the first directory that exists,
// or at "/", "." or an empty path.
Error MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return Error();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return Error();
  PLUVO_TRY(MakeDirs(filepath::Dir(dir)));
  // Another thread or process may create the same directory between the stat and this call, so
  // EEXIST counts as success.
  if (::mkdir(dir.c_str(), kJournalDirMode) != 0 && errno != EEXIST) {
    return SysError("mkdir", dir, errno);
  }
  return Error();
}

// Loops because write may take only part of the data: if it takes 6 of 10 bytes, the next round
// offers the remaining 4. On an error, part of the data may already be in the file, which is why
// the journals go through AppendWhole.
Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// WriteAll, and on failure the file cut back to where it ended: a write a full disk stopped
// halfway leaves no piece of a line for the next one to be glued to and lost with.
Error AppendWhole(int fd, const std::string& path, std::string_view data) {
  // The end is noted before writing, as the length to return to. If it can't be found, the result
  // is negative and the cut below is left out.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  Error err = WriteAll(fd, path, data);
  if (err && end >= 0 && ::ftruncate(fd, end) != 0) {
    return Join(err, SysError("ftruncate", path, errno));
  }
  return err;
}

void ReportSkippedLine(const std::string& path, const Error& err, int line_no = 0) {
  Log().Warn("skipping undecodable agent session history line",
             {{"path", path}, {"line", line_no}, {"error", err.Message()}});
}

// The next sequence of a journal: one above the largest stored. A line that does not
// decode (a write cut off by a crash) is skipped and reported rather than blocking the
// journal; whether the file ends inside a line is told too, so the writer starts afresh.
struct ScanResult {
  int64_t next = 1;
  bool torn_tail = false;
};

// Reads the whole journal once, when a writer is opened without a remembered sequence. A file that
// does not exist yet is an empty journal and gives 1.
Result<ScanResult> ScanSequence(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  ScanResult out;
  if (!in) {
    if (errno == ENOENT) return out;
    return Errorf("opening agent session history for sequence: %w", SysError("open", path, errno));
  }
  std::string line;
  int64_t largest = 0;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    // Set anew for each line, so the last one decides. "a\nb" ends with true because reading "b"
    // ran into the end of the file; "a\n" ends with false because reading "a" stopped at its line
    // feed.
    out.torn_tail = in.eof();  // the last piece had no line feed
    if (IsBlank(line)) continue;
    agentcontracts::AgentEvent event;
    if (Error err = json::Unmarshal(line, &event, kStoredEventDecoding); err) {
      ReportSkippedLine(path, err, line_no);
      continue;
    }
    // The maximum is taken rather than the last value, so a number already in the file is not
    // given out again even if the last line can't be decoded.
    if (event.sequence > largest) largest = event.sequence;
  }
  if (in.bad()) {
    return Errorf("reading agent session history for sequence: %w", SysError("read", path, errno));
  }
  out.next = largest + 1;
  return out;
}

}  // namespace

// The open end of one journal file. mu guards its fields once WriterFor has published it, and is
// held for the whole of an append so that sequence order and file order agree. Where the service's
// mu_ is needed too, it is taken first; nothing here takes mu_ while holding a writer's mu.
struct Service::JournalWriter {
  std::mutex mu;
  std::string project_id;
  std::string path;
  // Negative once the writer is closed. An append that fetched the writer just before a Close or
  // ForgetJournals finds this and fails instead of writing to a closed descriptor.
  int fd = -1;
  // Encoded lines waiting to be written, each with its line feed. After a torn tail it starts out
  // with a lone line feed.
  std::string buffer;
  // Given to the next event and raised only once that event's line is in the buffer, so an event
  // that can't be encoded uses up no number.
  int64_t next_sequence = 1;
  // False until the first flush succeeds. It makes the first event go out at once, when last_flush
  // holds no real time yet.
  bool flushed = false;
  Clock::time_point last_flush;
  Clock::time_point pending_since;  // when the buffer last took a line after being empty
  // Plays the same part for last_index: until it is set, even a streamed piece updates the index.
  bool indexed = false;
  Clock::time_point last_index;

  // Empty, and no larger than the usual buffer: a long event (a whole answer) would
  // otherwise keep its room for as long as the session's writer is open.
  void ClearBuffer() {
    if (buffer.capacity() > kWriterBuffer) {
      // clear() keeps the capacity; swapping with an empty temporary is what gives the memory
      // back.
      std::string().swap(buffer);
    } else {
      buffer.clear();
    }
  }
  // Needs mu held. An empty buffer is a success even on a closed writer; waiting lines on a closed
  // one are an error.
  Error FlushLocked(Clock::time_point now) {
    if (buffer.empty()) return Error();
    if (fd < 0) return Error("flushing agent session history: writer is closed");
    Error err = AppendWhole(fd, path, buffer);
    // Emptied whether or not the write succeeded: AppendWhole cuts a failed batch back out of the
    // file, and the batch is not tried again. The numbers of its events stay used, so the sequence
    // may have gaps.
    ClearBuffer();
    if (err) return Errorf("flushing agent session history: %w", err);
    flushed = true;
    last_flush = now;
    return Error();
  }
  // The last sequence written.
  std::pair<int64_t, Error> CloseLocked(Clock::time_point now) {
    // Errors are collected so that a failed flush does not keep the descriptor from being closed.
    // A second call finds fd negative and has nothing left to do.
    std::vector<Error> errs;
    if (fd >= 0) {
      if (Error err = FlushLocked(now); err) errs.push_back(err);
      if (::close(fd) != 0) {
        errs.push_back(Errorf("closing agent session history: %w", SysError("close", path, errno)));
      }
      fd = -1;
    }
    buffer.clear();
    return {next_sequence - 1, Join(errs)};
  }
};

// Finds the directory of journals that no account owns: under the workspace for an empty project,
// otherwise under the project's metadata directory. JournalKey calls it too, just for its checks.
Result<std::string> Service::SessionsDir(const Context& ctx, const std::string& project) const {
  if (project.empty()) {
    return filepath::Join(workspacepaths::ResolveWorkspaceDir(dir_), ".quorvel-pluvo",
                          "agent-sessions");
  }
  if (!projects_) return Error("project directory provider is not configured");
  PLUVO_ASSIGN_OR_RETURN(std::string stored, projects_->ProjectDir(ctx, project));
  const std::string project_dir = strings::TrimSpaceCopy(stored);
  if (project_dir.empty()) return Errorf("project %s is not registered with projectDir", project);
  return filepath::Join(workspacepaths::ProjectMetadataDir(project_dir), "agent-sessions");
}

// Gives the one path by which the writers, the remembered sequences and the read cursors know a
// journal. A session owned by an account has a directory of its own with history.jsonl in it;
// another session, say "s1", is s1.jsonl in SessionsDir.
Result<std::string> Service::JournalPath(const Context& ctx, const std::string& project,
                                         const std::string& raw_session) const {
  const std::string session = domain::CleanProjectID(raw_session);
  if (session.empty()) return Error("sessionID is required");
  // Cleaning maps several ids to one name ("a/b", "a:b"); such ids would share a journal.
  if (session != strings::TrimSpaceCopy(raw_session)) {
    return Errorf("invalid sessionID %s: not usable as a file name", raw_session);
  }
  if (sessions_) {
    Result<repository::agents::AgentSessionModel> row = sessions_->GetAgentSession(ctx, session);
    if (row.ok() && !row->owner_account_id.empty()) {
      // The project asked for must be the one on the session's row, or a session could be read or
      // written through another project.
      if (project != row->project_id) return Error("session scope mismatch");
      return filepath::Join(
          workspacepaths::AccountAgentSessionDir(dir_, row->owner_account_id, session),
          "history.jsonl");
    }
    // Only a missing row means that no account owns the session. After another failure the owner
    // is unknown, and going on could put the events in the wrong file.
    if (!row.ok() && !Is(row.error(), sqldb::ErrRecordNotFound())) return row.error();
  }
  PLUVO_ASSIGN_OR_RETURN(std::string dir, SessionsDir(ctx, project));
  return filepath::Join(dir, session + ".jsonl");
}

// Gives the writer already open for the path or opens one. mu_ is held throughout, including the
// scan, so two callers can't open the same journal and give out the same sequences.
Result<std::shared_ptr<Service::JournalWriter>> Service::WriterFor(const std::string& project,
                                                                   const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto it = writers_.find(path); it != writers_.end()) return it->second;
  auto writer = std::make_shared<JournalWriter>();
  bool torn_tail = false;
  // Close leaves the last sequence here, which spares a reopened journal the scan: with 41
  // remembered, the next event gets 42.
  if (auto last = last_sequences_.find(path); last != last_sequences_.end()) {
    writer->next_sequence = last->second + 1;
  } else {
    PLUVO_ASSIGN_OR_RETURN(ScanResult scan, ScanSequence(path));
    writer->next_sequence = scan.next;
    torn_tail = scan.torn_tail;
  }
  // O_APPEND puts each write at the current end of the file, which also holds after AppendWhole
  // has cut a failed write off. O_CLOEXEC keeps the descriptor out of programs the server starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kJournalMode);
  if (fd < 0) {
    return Errorf("opening agent session history for append: %w", SysError("open", path, errno));
  }
  writer->fd = fd;
  writer->project_id = project;
  writer->path = path;
  if (torn_tail) writer->buffer = "\n";  // the next line starts on a line of its own
  writers_[path] = writer;
  return writer;
}

// Builds the session's row from the event and the row already stored: what the event leaves empty
// keeps its stored value. Without a session repository or a session id there is nothing to index.
Error Service::UpsertIndex(const Context& ctx, const agentcontracts::AgentEvent& event) const {
  const std::string session = strings::TrimSpaceCopy(event.session_id);
  if (!sessions_ || session.empty()) return Error();
  repository::agents::AgentSessionModel stored;
  if (Result<repository::agents::AgentSessionModel> row = sessions_->GetAgentSession(ctx, session);
      row.ok()) {
    stored = std::move(row).value();
  }
  repository::agents::AgentSessionModel next;
  next.session_id = session;
  next.project_id = domain::CleanProjectID(event.project_id);
  if (next.project_id.empty()) next.project_id = stored.project_id;
  next.title = stored.title;
  next.engine_id = stored.engine_id;
  next.engine_session_id = stored.engine_session_id;
  next.engine_instruction_digest = stored.engine_instruction_digest;
  next.engine_runtime_route = stored.engine_runtime_route;
  next.last_status = StatusOf(event.type);
  if (next.last_status.empty()) next.last_status = stored.last_status;
  next.last_message = strings::TrimSpaceCopy(event.message);
  if (next.last_message.empty()) next.last_message = stored.last_message;
  // The event's own time comes first, then the stored one, and the current time only when neither
  // is there.
  std::string at = strings::TrimSpaceCopy(event.created_at);
  if (at.empty() && !stored.updated_at.IsZero()) at = domain::StringFromTime(stored.updated_at);
  if (at.empty()) at = platform::timestamp::NowRFC3339Nano();
  next.updated_at = domain::TimeFromString(at);
  return sessions_->UpsertAgentSession(ctx, next);
}

// Needs writer.mu held. The index goes first and its failure ends the append before a sequence is
// used. The event is returned with its sequence, though a streamed piece may still be in memory
// then.
Result<agentcontracts::AgentEvent> Service::AppendLocked(const Context& ctx, JournalWriter& writer,
                                                         agentcontracts::AgentEvent event) {
  if (writer.fd < 0) return Error("appending agent event: writer is closed");
  const Clock::time_point now = time_.Now();
  const bool buffered = IsBuffered(event);
  if (!buffered || !writer.indexed || now - writer.last_index >= kDeltaIndexEvery) {
    PLUVO_TRY(UpsertIndex(ctx, event));
    writer.indexed = true;
    writer.last_index = now;
  }
  // Set before encoding, since the number is part of the stored line.
  event.sequence = writer.next_sequence;
  Result<std::string> line = json::MarshalChecked(event);
  if (!line.ok()) return Errorf("encoding agent event %s: %w", event.id, line.error());
  line->push_back('\n');
  // Taken before the overflow write below. If lines were already waiting, a flush is already
  // scheduled for them, and it comes early enough for the new line too.
  const bool was_empty = writer.buffer.empty();
  // With 60,000 bytes waiting and a line of 6,000, the sum passes 65,536: the 60,000 are written
  // now and the new line starts the next batch.
  if (writer.buffer.size() + line->size() > kWriterBuffer) {
    if (Error err = AppendWhole(writer.fd, writer.path, writer.buffer); err) {
      writer.ClearBuffer();
      return Errorf("appending agent event %s: %w", event.id, err);
    }
    writer.ClearBuffer();
  }
  writer.buffer += *line;
  ++writer.next_sequence;
  // Say the last flush was at 0 ms. A piece at 30 ms waits, with a background flush due at 130 ms;
  // one at 60 ms joins it; one at 110 ms finds 100 ms gone by and writes out all three. An event
  // that is not a streamed piece takes the waiting ones with it, in order.
  if (!buffered || !writer.flushed || now - writer.last_flush >= kDeltaFlushEvery) {
    PLUVO_TRY(writer.FlushLocked(now));
  } else if (was_empty) {
    writer.pending_since = now;
    ScheduleFlush(now + kDeltaFlushEvery);
  }
  return event;
}

// Keeps only the earliest due time for all writers together, and starts the thread on first use.
// It is called with a writer's mu held, so flush_mu_ must not be held while a writer's mu is being
// taken.
void Service::ScheduleFlush(Clock::time_point due) {
  std::lock_guard lock(flush_mu_);
  if (!flush_due_ || due < *flush_due_) flush_due_ = due;
  if (!flusher_.joinable()) {
    // Without its thread, what waits is written by the next event past its due time.
    Result<std::jthread> flusher =
        StartThread([this](std::stop_token stop) { FlushLoop(std::move(stop)); });
    if (flusher.ok()) flusher_ = std::move(*flusher);
  }
  flush_cv_.notify_all();
}

// Waits for a due time, sleeps until then and writes out what is due. flush_mu_ is released before
// the sleep and the writing, so appends can go on scheduling.
void Service::FlushLoop(std::stop_token stop) {
  while (true) {
    Clock::time_point due;
    {
      std::unique_lock lock(flush_mu_);
      // The wait returns false when a stop is requested and nothing is due, which ends the thread.
      if (!flush_cv_.wait(lock, stop, [this] { return flush_due_.has_value(); })) return;
      due = *flush_due_;
      // Cleared before the sleep, so that a time scheduled meanwhile is kept for the next round
      // rather than wiped afterwards.
      flush_due_.reset();
    }
    if (!time_.SleepUntil(due, stop)) return;
    if (std::optional<Clock::time_point> next = FlushDueWriters()) {
      std::lock_guard lock(flush_mu_);
      // An append may have set a due time during the writing; the earlier of the two stays.
      if (!flush_due_ || *next < *flush_due_) flush_due_ = *next;
    }
  }
}

// Writes out the writers whose wait is over and returns the earliest due time among the rest, or
// nothing when none waits.
std::optional<Clock::time_point> Service::FlushDueWriters() {
  std::vector<std::shared_ptr<JournalWriter>> writers;
  {
    std::lock_guard lock(mu_);
    // The shared pointers are copied so that mu_ is not held during the disk writes; they keep a
    // writer alive even if it is forgotten in the meantime.
    for (auto& [path, writer] : writers_) writers.push_back(writer);
  }
  std::optional<Clock::time_point> next;
  for (const std::shared_ptr<JournalWriter>& writer : writers) {
    std::lock_guard lock(writer->mu);
    if (writer->buffer.empty()) continue;
    const Clock::time_point now = time_.Now();
    const Clock::time_point due = writer->pending_since + kDeltaFlushEvery;
    // The buffer may have been emptied and refilled since this wake-up was planned: lines waiting
    // since 115 ms are left alone at 130 ms and reported as due at 215 ms.
    if (now < due) {
      if (!next || due < *next) next = due;
      continue;
    }
    if (Error err = writer->FlushLocked(now)) {
      // No caller is waiting for this result, so the log is where the failure shows.
      Log().Warn("writing out buffered agent events failed",
                 {{"path", writer->path}, {"error", err.Message()}});
    }
  }
  return next;
}

// Gate, start-up error and normalisation are the caller's; this checks the ids, registers
// the project and finds the journal's writer.
Result<std::shared_ptr<Service::JournalWriter>> Service::PrepareAppend(
    const Context& ctx, agentcontracts::AgentEvent& event) {
  if (event.session_id.empty()) return Error("agent event sessionID is required");
  if (projects_) PLUVO_TRY(projects_->EnsureProjectRecord(ctx, event.project_id));
  PLUVO_ASSIGN_OR_RETURN(std::string path, JournalPath(ctx, event.project_id, event.session_id));
  // Must come before WriterFor, since open creates a missing file but not a missing directory.
  if (Error err = MakeDirs(filepath::Dir(path)); err) {
    return Errorf("creating agent session history directory: %w", err);
  }
  return WriterFor(event.project_id, path);
}

namespace {
// Trims the fields and fills in a missing id and time, so that both storage forms see the same
// values.
void Normalize(agentcontracts::AgentEvent& event) {
  event.id = strings::TrimSpaceCopy(event.id);
  if (event.id.empty()) event.id = platform::id::MustRandomID("evt-");
  event.type = strings::TrimSpaceCopy(event.type);
  event.project_id = domain::CleanProjectID(event.project_id);
  event.session_id = strings::TrimSpaceCopy(event.session_id);
  event.run_id = strings::TrimSpaceCopy(event.run_id);
  event.created_at = strings::TrimSpaceCopy(event.created_at);
  if (event.created_at.empty()) event.created_at = platform::timestamp::NowRFC3339Nano();
}
}  // namespace

Result<agentcontracts::AgentEvent> Service::AppendAgentEvent(const Context& ctx,
                                                             agentcontracts::AgentEvent event) {
  std::shared_ptr<ProjectGate> gate = GateFor(domain::CleanProjectID(event.project_id));
  gate->LockShared();
  // Declared after gate, so it runs first on the way out: the gate is unlocked while the shared
  // pointer still holds it. The writer's lock, taken later, is released earlier still.
  OnExit release([g = gate.get()] { g->UnlockShared(); });
  if (init_error_) return init_error_;
  Normalize(event);
  if (journals_) return AppendToDatabase(ctx, std::move(event));
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<JournalWriter> writer, PrepareAppend(ctx, event));
  std::lock_guard lock(writer->mu);
  return AppendLocked(ctx, *writer, std::move(event));
}

// Appends the event unless its id is already in the journal. The bool tells whether it was written
// now; when false, the event returned is the stored one with its original sequence. Both outcomes
// sync the file first, and the search reads the journal from its start.
Result<std::pair<agentcontracts::AgentEvent, bool>> Service::AppendAgentEventOnce(
    const Context& ctx, agentcontracts::AgentEvent event) {
  std::shared_ptr<ProjectGate> gate = GateFor(domain::CleanProjectID(event.project_id));
  gate->LockShared();
  OnExit release([g = gate.get()] { g->UnlockShared(); });
  if (init_error_) return init_error_;
  // Checked before Normalize, which would give an event without an id a random one that could
  // never match on a repeat.
  if (strings::TrimSpaceCopy(event.id).empty()) {
    return Error("agent event id is required for idempotent append");
  }
  Normalize(event);
  if (journals_) return AppendOnceToDatabase(ctx, std::move(event));
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<JournalWriter> writer, PrepareAppend(ctx, event));
  // Held from the search to the append, so two calls with the same id can't both miss it and both
  // write.
  std::lock_guard lock(writer->mu);
  // Events still in the buffer would be invisible to the search below, which reads the file.
  PLUVO_TRY(writer->FlushLocked(time_.Now()));
  std::ifstream in(writer->path, std::ios::binary);
  std::string line;
  int line_no = 0;
  while (in && std::getline(in, line)) {
    ++line_no;
    if (IsBlank(line)) continue;
    agentcontracts::AgentEvent stored;
    if (Error err = DecodeStoredAgentEvent(line, &stored); err) {
      ReportSkippedLine(writer->path, err, line_no);
      continue;
    }
    if (strings::TrimSpaceCopy(stored.id) == event.id) {
      // The earlier append may not have synced the file, and the caller is about to be told that
      // the event is stored.
      if (writer->fd >= 0 && ::fsync(writer->fd) != 0) {
        return Errorf("syncing agent session history: %w", SysError("fsync", writer->path, errno));
      }
      return std::make_pair(std::move(stored), false);
    }
  }
  PLUVO_ASSIGN_OR_RETURN(agentcontracts::AgentEvent written,
                         AppendLocked(ctx, *writer, std::move(event)));
  // A streamed piece may have stayed in the buffer, and fsync covers only what was written to the
  // file.
  PLUVO_TRY(writer->FlushLocked(time_.Now()));
  if (writer->fd < 0) return Error("syncing agent session history: writer is closed");
  if (::fsync(writer->fd) != 0) {
    return Errorf("syncing agent session history: %w", SysError("fsync", writer->path, errno));
  }
  return std::make_pair(std::move(written), true);
}

Result<std::vector<agentcontracts::AgentEvent>> Service::LoadAgentEvents(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    int64_t after_sequence, int limit) {
  const std::string project = domain::CleanProjectID(project_id);
  std::shared_ptr<ProjectGate> gate = GateFor(project);
  gate->LockShared();
  OnExit release([g = gate.get()] { g->UnlockShared(); });
  if (init_error_) return init_error_;
  // Guards writers_ and read_cursors_ for the whole read, as the "Locked" loaders expect.
  std::lock_guard lock(mu_);
  return LoadEventsLocked(ctx, project, strings::TrimSpaceCopy(session_id), after_sequence, limit);
}

// Collects everything after a sequence, page by page. With 2,500 events the pages hold 1,000,
// 1,000 and 500, and the short one ends the loop. Needs mu_ held.
Result<std::vector<agentcontracts::AgentEvent>> Service::LoadAllEventsLocked(
    const Context& ctx, const std::string& project, const std::string& session,
    int64_t after_sequence) {
  std::vector<agentcontracts::AgentEvent> all;
  while (true) {
    PLUVO_ASSIGN_OR_RETURN(
        std::vector<agentcontracts::AgentEvent> batch,
        LoadEventsLocked(ctx, project, session, after_sequence, kDefaultReplayLimit));
    const size_t n = batch.size();
    const int64_t last = n > 0 ? batch.back().sequence : after_sequence;
    all.insert(all.end(), std::make_move_iterator(batch.begin()),
               std::make_move_iterator(batch.end()));
    // The second test ends the loop if a full page brought no higher sequence, since the same page
    // would otherwise be asked for again and again.
    if (n < static_cast<size_t>(kDefaultReplayLimit) || last <= after_sequence) return all;
    after_sequence = last;
  }
}

// Returns up to limit events above after_sequence. An empty session and a journal not yet created
// give an empty list. For files, it remembers how far it read, so that a client following a
// session does not make it decode the whole journal each time.
Result<std::vector<agentcontracts::AgentEvent>> Service::LoadEventsLocked(
    const Context& ctx, const std::string& project, const std::string& session,
    int64_t after_sequence, int limit) {
  std::vector<agentcontracts::AgentEvent> out;
  if (session.empty()) return out;
  if (limit <= 0) limit = kDefaultReplayLimit;
  if (journals_) {
    PLUVO_ASSIGN_OR_RETURN(repository::agents::SessionJournalKey key,
                           JournalKey(ctx, project, session));
    return LoadDatabaseEvents(ctx, key, after_sequence, limit);
  }
  PLUVO_ASSIGN_OR_RETURN(std::string path, JournalPath(ctx, project, session));
  if (auto it = writers_.find(path); it != writers_.end()) {
    std::lock_guard writer_lock(it->second->mu);
    // Puts the waiting lines into the file, so that the replay includes events already returned to
    // their callers.
    PLUVO_TRY(it->second->FlushLocked(time_.Now()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return out;
    return Errorf("opening agent session history: %w", SysError("open", path, errno));
  }
  int64_t offset = 0;
  int64_t largest = 0;
  bool from_cursor = false;
  int64_t cursor_sequence = 0;
  // A cursor {40, 9000} says that the events before byte 9000 go up to sequence 40. A request
  // after 40 or higher can start there; one after 10 must read from the start, or it would miss 11
  // to 40.
  if (auto it = read_cursors_.find(path);
      it != read_cursors_.end() && after_sequence >= it->second.sequence && it->second.offset > 0) {
    in.seekg(0, std::ios::end);
    const int64_t size = in.tellg();
    // A file shorter than the cursor's offset was cut or replaced, so the cursor is dropped and
    // reading starts over.
    if (size >= it->second.offset) {
      in.seekg(it->second.offset);
      if (!in) return Error("seeking agent session history: failed");
      offset = it->second.offset;
      from_cursor = true;
      cursor_sequence = it->second.sequence;
    } else {
      read_cursors_.erase(it);
      in.seekg(0);
    }
  }
  std::string line;
  while (std::getline(in, line)) {
    // A last piece without its line feed is a line still being written (or cut off by a
    // crash): the replay stops before it and resumes there next time.
    if (in.eof()) break;
    // getline drops the line feed, hence the 1: a line of 120 bytes moves the offset by 121. Blank
    // and undecodable lines count too, so this stands before the checks that skip them.
    offset += static_cast<int64_t>(line.size()) + 1;
    if (IsBlank(line)) continue;
    agentcontracts::AgentEvent event;
    // A line cut off by a crash sits between whole lines once the journal goes on.
    if (Error err = DecodeStoredAgentEvent(line, &event); err) {
      ReportSkippedLine(path, err);
      continue;
    }
    if (event.sequence > largest) largest = event.sequence;
    // Still needed after a jump, because after_sequence may lie above the cursor's sequence.
    if (event.sequence > after_sequence) {
      out.push_back(std::move(event));
      if (static_cast<int>(out.size()) >= limit) {
        // The cursor points just behind the last event returned, so the next page continues with
        // the line after it.
        read_cursors_[path] = ReadCursor{out.back().sequence, offset};
        return out;
      }
    }
  }
  if (in.bad()) return Errorf("reading agent session history: %w", SysError("read", path, errno));
  // Nothing new came after the cursor. Storing 0 with this offset would let a later request from
  // the beginning jump to the end and find nothing.
  if (largest == 0 && from_cursor) largest = cursor_sequence;
  read_cursors_[path] = ReadCursor{largest, offset};
  return out;
}

Error Service::ForgetJournals(const JournalMatch& matches, const std::string& dir_prefix) {
  std::lock_guard lock(mu_);
  return ForgetJournalsLocked(matches, dir_prefix);
}

// Closes the matching writers and drops what is remembered about their paths, so that the next use
// starts from the files as they are then. Errors are collected and the rest still goes on. Needs
// mu_ held.
Error Service::ForgetJournalsLocked(const JournalMatch& matches, const std::string& dir_prefix) {
  std::vector<Error> errs;
  std::vector<std::string> paths;
  for (auto it = writers_.begin(); it != writers_.end();) {
    if (!matches(it->first, it->second->project_id)) {
      ++it;
      continue;
    }
    {
      // Released before the erase below, which may destroy the writer together with this mutex.
      std::lock_guard writer_lock(it->second->mu);
      if (Error err = it->second->CloseLocked(time_.Now()).second; err) errs.push_back(err);
    }
    paths.push_back(it->first);
    it = writers_.erase(it);
  }
  auto forget = [&](auto& entries) {
    for (auto it = entries.begin(); it != entries.end();) {
      // The slash keeps neighbours apart: "/data/p1" covers "/data/p1/s.jsonl" but not
      // "/data/p10/s.jsonl". An empty prefix covers nothing.
      const bool below = !dir_prefix.empty() && strings::HasPrefix(it->first, dir_prefix + "/");
      const bool listed = std::find(paths.begin(), paths.end(), it->first) != paths.end();
      it = below || listed ? entries.erase(it) : std::next(it);
    }
  };
  forget(last_sequences_);
  forget(read_cursors_);
  chat_cache_.EraseIf([&](const std::string& path) {
    return (!dir_prefix.empty() && strings::HasPrefix(path, dir_prefix + "/")) ||
           std::find(paths.begin(), paths.end(), path) != paths.end();
  });
  return Join(errs);
}

// Writes out the waiting lines of all open writers without closing them. One writer's failure does
// not keep the others from being flushed.
Error Service::FlushAgentEvents() {
  std::vector<std::shared_ptr<JournalWriter>> writers;
  {
    std::lock_guard lock(mu_);
    for (auto& [path, writer] : writers_) writers.push_back(writer);
  }
  std::vector<Error> errs;
  for (auto& writer : writers) {
    std::lock_guard lock(writer->mu);
    if (Error err = writer->FlushLocked(time_.Now()); err) errs.push_back(err);
  }
  return Join(errs);
}

Error Service::Close() {
  std::jthread flusher;
  {
    std::lock_guard lock(flush_mu_);
    // Moved out so that the join happens without flush_mu_, which the thread itself needs in order
    // to finish.
    flusher = std::move(flusher_);
    flush_due_.reset();
  }
  if (flusher.joinable()) {
    flusher.request_stop();
    flusher.join();
  }
  std::map<std::string, std::shared_ptr<JournalWriter>> taken;
  {
    std::lock_guard lock(mu_);
    // Emptying the map first makes a later append open a new writer instead of picking up one
    // about to be closed.
    taken.swap(writers_);
  }
  std::vector<Error> errs;
  for (auto& [path, writer] : taken) {
    std::pair<int64_t, Error> closed;
    {
      std::lock_guard lock(writer->mu);
      closed = writer->CloseLocked(time_.Now());
    }
    if (closed.second) errs.push_back(closed.second);
    // mu_ is taken only after the writer's mu is released, which keeps the order the other methods
    // use.
    std::lock_guard lock(mu_);
    // A journal without events gives 0 and is not remembered; its next writer scans the file.
    if (closed.first > 0) last_sequences_[path] = closed.first;
  }
  return Join(errs);
}

}  // namespace pluvo::service::chat
