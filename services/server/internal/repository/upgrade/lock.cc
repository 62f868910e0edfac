/*
 * Guards an upgrade from two sides: lock files that other processes respect, and one SQLite
 * transaction that keeps the database file exclusively owned. A lease gathers the locks, the
 * journal and the pools of one start-up and gives them back in a fixed order.
 * LockMigrationDatabase opens a single-connection pool, takes the file out of WAL mode and starts
 * a worker thread that sits inside the transaction callback. Run, Commit and Close pass requests
 * to that thread through one slot guarded by a mutex, and block until it answers.
 */
#include "services/server/internal/repository/upgrade/lock.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/repository/sqlite_connection.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::repository::upgrade {

namespace filelock = platform::filelock;

Result<filelock::Lock> AcquireMigrationLock(const Context& ctx, const std::string& path,
                                            bool shared, std::chrono::milliseconds wait) {
  // The deadline is tested only after an attempt, so a wait of zero still tries the lock once.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    Result<filelock::Lock> lock = shared ? filelock::TryShared(path) : filelock::Try(path);
    if (lock.ok()) return lock;
    if (!Is(lock.error(), filelock::ErrDirectoryInUse)) return lock.error();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // The %w keeps the cause in the chain, so callers can still match ErrDirectoryInUse.
      return Errorf("workspace is still in use; close the previous process and retry: %w",
                    lock.error());
    }
    // The cast drops fractions of a millisecond, and the extra one makes up for it: 0.4 ms left
    // becomes 0 + 1 = 1 ms instead of a busy loop. It also puts the last attempt just past the
    // deadline: a 300 ms wait pauses 101, 101 and about 98 ms, then tries once more.
    auto pause = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100),
                                                               deadline - now);
    if (ctx.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(pause) +
                    std::chrono::milliseconds(1))) {
      return ctx.Err();
    }
  }
}

// A failed Close doesn't stop the others. The list is emptied even then, so a second call has
// nothing to close and succeeds.
Error MigrationLease::CloseUseLocks() {
  std::vector<Error> errs;
  for (auto it = locks.rbegin(); it != locks.rend(); ++it) errs.push_back(it->Close());
  locks.clear();
  return Join(errs);
}

Error MigrationLease::CloseInspected() {
  std::vector<Error> errs;
  for (auto& [path, db] : inspected) errs.push_back(db->Close());
  inspected.clear();
  return Join(errs);
}

std::shared_ptr<sqldb::DB> MigrationLease::TakeInspected(const std::string& path) {
  auto found = inspected.find(path);
  if (found == inspected.end()) return nullptr;
  std::shared_ptr<sqldb::DB> db = std::move(found->second);
  // Erasing the entry keeps CloseInspected from closing a pool that now belongs to the caller.
  inspected.erase(found);
  return db;
}

Error MigrationLease::Close() {
  // The connections go before the use locks that allow them.
  Error err = CloseInspected();
  err = Join(err, CloseUseLocks());
  if (startup) {
    err = Join(err, startup->Close());
    // The reset runs the nested lease's destructor, which calls Close again and finds nothing
    // left.
    startup.reset();
  }
  return err;
}

Error MigrationLease::AllowBusinessWrites() {
  // A lease without a journal, or one already in this phase, succeeds without touching the file.
  if (!journal || journal->phase == kPhaseBusinessWrites) return Error();
  journal->phase = kPhaseBusinessWrites;
  return WriteMigrationJSON(journal_path, JournalJSON(*journal));
}

// Shared by the calling thread and the worker. mu guards the request and answer fields. The worker
// holds a raw pointer to this object, so it must stay at one address and outlive the thread.
struct MaintenanceConnection::State {
  std::shared_ptr<sqldb::DB> db;
  std::thread worker;
  std::mutex mu;
  std::condition_variable cv;
  // The pending call and its answer; kind 0 none, 1 run, 2 commit, 3 roll back.
  int kind = 0;
  // Points at the caller's own function, which stays alive because Call doesn't return before the
  // answer.
  const std::function<Error(sqldb::Handle&)>* fn = nullptr;
  bool answered = false;
  Error answer;
  bool began = false;
  bool ended = false;

  // Hands one request to the transaction thread and waits for its answer.
  Error Call(int k, const std::function<Error(sqldb::Handle&)>* f) {
    std::unique_lock lock(mu);
    if (ended) return Error("maintenance transaction has ended");
    kind = k;
    fn = f;
    answered = false;
    cv.notify_all();
    cv.wait(lock, [&] { return answered; });
    return answer;
  }

  void Serve() {
    // Marks a rollback that was asked for, so that it can be told from a real failure once the
    // transaction is over.
    const Error rollback("maintenance transaction rolled back");
    Context background = Context::Background();
    Error end = db->Transaction(background, [&](sqldb::Handle& tx) -> Error {
      std::unique_lock lock(mu);
      began = true;
      answered = true;
      cv.notify_all();
      while (true) {
        cv.wait(lock, [&] { return kind != 0; });
        int k = kind;
        kind = 0;
        // Returns without answering. The caller keeps waiting until the transaction has really
        // finished, and so receives the result of the commit itself.
        if (k == 2) return Error();
        if (k == 3) return rollback;
        // Runs with mu held, so fn must not call Run, Commit or Close on the same connection.
        answer = (*fn)(tx);
        answered = true;
        cv.notify_all();
      }
    });
    std::unique_lock lock(mu);
    // If the transaction never opened, the callback didn't run, and its error goes to
    // LockMigrationDatabase, which is waiting for the first answer.
    if (!began)
      answer = end;
    else
      answer = Is(end, rollback) ? Error() : end;
    // Later calls now fail at once instead of waiting for a thread that has left its loop.
    ended = true;
    answered = true;
    cv.notify_all();
  }
};

MaintenanceConnection::MaintenanceConnection() = default;
MaintenanceConnection::MaintenanceConnection(MaintenanceConnection&&) noexcept = default;
MaintenanceConnection& MaintenanceConnection::operator=(MaintenanceConnection&& other) noexcept {
  if (this != &other) {
    // The old worker has to be joined first: destroying a joinable std::thread terminates the
    // process.
    Close().Ignore();
    state_ = std::move(other.state_);
  }
  return *this;
}
MaintenanceConnection::~MaintenanceConnection() { Close().Ignore(); }

bool MaintenanceConnection::Open() const { return state_ != nullptr; }

Error MaintenanceConnection::Run(const std::function<Error(sqldb::Handle&)>& fn) {
  if (!state_) return Error("maintenance connection is closed");
  return state_->Call(1, &fn);
}

Error MaintenanceConnection::Commit() {
  if (!state_) return Error("maintenance connection is closed");
  return state_->Call(2, nullptr);
}

Error MaintenanceConnection::Close() {
  if (!state_) return Error();
  // After a commit this only yields the "has ended" error, which is dropped so that Close can
  // still succeed.
  state_->Call(3, nullptr).Ignore();
  if (state_->worker.joinable()) state_->worker.join();
  Error err = state_->db->Close();
  state_.reset();
  return err;
}

Result<MaintenanceConnection> LockMigrationDatabase(const Context& ctx, const std::string& path) {
  PLUVO_ASSIGN_OR_RETURN(std::string dsn, SQLiteConnectionString(path));
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<sqldb::DB> db,
                         repository::internal::OpenSQLite(ctx, dsn, true));
  db->SetMaxOpenConns(1);
  db->SetMaxIdleConns(1);
  // Serves the failures before the worker owns a transaction; after that conn.Close() has to end
  // it first.
  auto fail = [&](Error err) -> Error { return Join(err, db->Close()); };
  if (Error err = db->Exec(ctx, "PRAGMA synchronous = FULL").error()) return fail(err);
  Result<std::string> mode = db->Get<std::string>(ctx, "PRAGMA locking_mode = EXCLUSIVE");
  if (!mode.ok()) return fail(mode.error());
  if (*mode != "exclusive") return fail(Error("SQLite did not grant exclusive locking mode"));
  Result<std::string> journal = db->Get<std::string>(ctx, "PRAGMA journal_mode = DELETE");
  if (!journal.ok()) return fail(journal.error());
  if (*journal != "delete") {
    return fail(Error("SQLite did not checkpoint the database for backup"));
  }
  MaintenanceConnection conn;
  conn.state_ = std::make_unique<MaintenanceConnection::State>();
  MaintenanceConnection::State* state = conn.state_.get();
  state->db = db;
  {
    std::unique_lock lock(state->mu);
    Result<std::thread> worker = StartThread<std::thread>([state] { state->Serve(); });
    if (!worker.ok()) {
      // The mutex lives inside the state, so it must be released before the state is destroyed.
      lock.unlock();
      conn.state_.reset();
      return fail(worker.error());
    }
    state->worker = std::move(*worker);
    state->cv.wait(lock, [&] { return state->answered; });
    if (!state->began) {
      Error err = state->answer;
      lock.unlock();
      state->worker.join();
      conn.state_.reset();
      return fail(err);
    }
  }
  struct stat st;
  // A missing log and an empty one both pass. Any other stat failure refuses the file, since the
  // size of the log is then unknown.
  if (::stat((path + "-wal").c_str(), &st) != 0) {
    if (errno != ENOENT) return Join(SysError("stat", path + "-wal", errno), conn.Close());
  } else if (st.st_size != 0) {
    return Join(Error("database still has a nonempty WAL; backup not started"), conn.Close());
  }
  return conn;
}

}  // namespace pluvo::repository::upgrade
