/*
 * Keeps each member in its shard's all list, and in the idle list too while it waits, under one
 * count of places for all shards. State changes and Expire lock one shard at a time; choosing a
 * member to close, counting and closing idle ones lock them all. CloseLocked gives up a member's
 * place and kills it, yet leaves it in all until its owner calls Remove. SetState and ReadingHead
 * tell the owner by returning false.
 */
#include "packages/httpserver/connection_table.h"

#include <algorithm>
#include <vector>

namespace pluvo::httpserver::internal {
namespace {

using Clock = std::chrono::steady_clock;

// The member that has waited idle longer: the earlier idle spell, and on a tie the one found
// first.
TableMember* Older(TableMember* a, TableMember* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  return b->table_entry().idle_since < a->table_entry().idle_since ? b : a;
}

}  // namespace

ConnectionTable::ConnectionTable(size_t capacity, size_t shards)
    : capacity_(std::max<size_t>(1, capacity)) {
  shards_.resize(std::max<size_t>(1, shards));
  for (auto& shard : shards_) shard = std::make_unique<Shard>();
}

void ConnectionTable::SetCapacity(size_t capacity) {
  capacity_.store(std::max<size_t>(1, capacity));
}

size_t ConnectionTable::capacity() { return capacity_.load(); }

// One fixed order keeps two callers from each waiting for a lock the other holds. The mutexes are
// not recursive, so the caller must hold none of them.
std::vector<std::unique_lock<std::mutex>> ConnectionTable::LockAll() {
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(shards_.size());
  for (auto& shard : shards_) locks.emplace_back(shard->mu);
  return locks;
}

bool ConnectionTable::Reserve() {
  // A failed exchange reloads now, so the bound is checked again each round: with 2 of 3 places
  // taken and two threads asking, one moves the count to 3 and the other then reads 3 and gets
  // false.
  size_t now = counted_.load();
  do {
    if (now >= capacity_.load()) return false;
  } while (!counted_.compare_exchange_weak(now, now + 1));
  return true;
}

bool ConnectionTable::Admit(TableMember* conn, Clock::time_point deadline, bool has_data,
                            size_t shard) {
  TableEntry& entry = conn->table_entry();
  entry.shard = shard % shards_.size();
  Shard& home = *shards_[entry.shard];
  if (Reserve()) {
    std::lock_guard lock(home.mu);
    InsertLocked(home, conn, deadline, has_data);
    return true;
  }
  // Full: the place comes from the connection to close among all shards, which stay still
  // while it is chosen.
  auto locks = LockAll();
  if (!Reserve()) {
    TableMember* evicted = EvictionCandidateLocked();
    if (evicted == nullptr) return false;
    CloseLocked(evicted);
    counted_.fetch_add(1);
  }
  InsertLocked(home, conn, deadline, has_data);
  return true;
}

void ConnectionTable::InsertLocked(Shard& shard, TableMember* conn, Clock::time_point deadline,
                                   bool has_data) {
  TableEntry& entry = conn->table_entry();
  entry.all_pos = shard.all.insert(shard.all.end(), conn);
  entry.in_table = true;
  entry.state = ConnectionState::kReading;
  entry.deadline = deadline;
  // Once idle connections are closing, one whose request has arrived is still served.
  if (shard.closing_idle && !has_data) {
    // This gives the place straight back, and Admit still returns true: the owner learns of it
    // from its next SetState and must still call Remove.
    CloseLocked(conn);
    return;
  }
  if (has_data) return;
  entry.state = ConnectionState::kIdle;
  entry.idle_since = Clock::now();
  entry.idle_pos = shard.idle.insert(shard.idle.end(), conn);
  entry.in_idle = true;
}

TableMember* ConnectionTable::EvictionCandidateLocked() {
  TableMember* kept = nullptr;   // the oldest kept-alive one without unread bytes
  TableMember* quiet = nullptr;  // the oldest fresh one without unread bytes
  TableMember* front = nullptr;  // the oldest idle one
  for (auto& shard : shards_) {
    TableMember* shard_quiet = nullptr;
    for (TableMember* conn : shard->idle) {
      // Once a fresh candidate is found, only a kept-alive one can improve on it. With fresh F1
      // and F2, then kept-alive K1 with unread bytes and K2 without, F1 is noted, F2 and K1 are
      // passed over, and K2 ends the walk.
      if (shard_quiet != nullptr && conn->table_entry().fresh) continue;
      if (conn->HasPendingBytes()) continue;
      if (!conn->table_entry().fresh) {
        kept = Older(kept, conn);
        break;
      }
      shard_quiet = conn;
    }
    quiet = Older(quiet, shard_quiet);
    if (!shard->idle.empty()) front = Older(front, shard->idle.front());
  }
  if (kept != nullptr) return kept;
  // A head that trickles in goes before a new connection whose first bytes may be on their
  // way: under a flood of slow heads, new clients would otherwise be the ones closed.
  if (TableMember* head = SlowestHeadLocked()) return head;
  if (quiet != nullptr) return quiet;
  return front;
}

TableMember* ConnectionTable::SlowestHeadLocked() {
  auto now = Clock::now();
  TableMember* slowest = nullptr;
  double slowest_rate = 0;
  for (auto& shard : shards_) {
    for (TableMember* conn : shard->all) {
      const TableEntry& entry = conn->table_entry();
      if (!entry.partial_head || entry.closed) continue;
      double seconds = std::chrono::duration<double>(now - entry.head_since).count();
      // The floor of 1 ms keeps a head that has just begun from dividing by zero. 50 bytes over 10
      // s give 5 a second, so that head goes before one with 20 bytes over 1 s.
      double rate = static_cast<double>(entry.head_bytes) / std::max(seconds, 1e-3);
      if (slowest == nullptr || rate < slowest_rate) {
        slowest = conn;
        slowest_rate = rate;
      }
    }
  }
  return slowest;
}

void ConnectionTable::EnterIdleLocked(Shard& shard, TableMember* conn, TableEntry& entry) {
  // Stamped under the shard's lock and appended at the end, so the list stays sorted by
  // idle_since; EvictionCandidateLocked relies on that when it stops at the first kept-alive
  // match.
  entry.idle_since = Clock::now();
  if (entry.spare_node.empty()) {
    entry.idle_pos = shard.idle.insert(shard.idle.end(), conn);
  } else {
    shard.idle.splice(shard.idle.end(), entry.spare_node);
    entry.idle_pos = std::prev(shard.idle.end());
  }
  entry.in_idle = true;
}

void ConnectionTable::LeaveIdleLocked(TableEntry& entry) {
  if (!entry.in_idle) return;
  // The node is kept for the next idle spell: a connection turns idle after every request.
  entry.spare_node.splice(entry.spare_node.end(), shards_[entry.shard]->idle, entry.idle_pos);
  entry.in_idle = false;
}

bool ConnectionTable::SetState(TableMember* conn, ConnectionState state,
                               Clock::time_point deadline) {
  TableEntry& entry = conn->table_entry();
  Shard& shard = *shards_[entry.shard];
  std::lock_guard lock(shard.mu);
  if (!entry.in_table || entry.closed) return false;
  LeaveIdleLocked(entry);
  entry.fresh = false;
  // The head is over once SetState is called, so SlowestHeadLocked no longer weighs a member that
  // goes on to read a body.
  entry.partial_head = false;
  entry.state = state;
  entry.deadline = deadline;
  if (state == ConnectionState::kIdle) {
    if (shard.closing_idle && !conn->HasPendingBytes()) {
      CloseLocked(conn);
      return false;
    }
    EnterIdleLocked(shard, conn, entry);
  }
  return true;
}

bool ConnectionTable::ReadingHead(TableMember* conn, Clock::time_point since, size_t bytes,
                                  Clock::time_point deadline) {
  TableEntry& entry = conn->table_entry();
  std::lock_guard lock(shards_[entry.shard]->mu);
  if (!entry.in_table || entry.closed) return false;
  LeaveIdleLocked(entry);
  entry.fresh = false;
  entry.state = ConnectionState::kReading;
  entry.deadline = deadline;
  entry.partial_head = true;
  entry.head_since = since;
  entry.head_bytes = bytes;
  return true;
}

bool ConnectionTable::Remove(TableMember* conn) {
  TableEntry& entry = conn->table_entry();
  Shard& shard = *shards_[entry.shard];
  std::lock_guard lock(shard.mu);
  if (!entry.in_table) return false;
  LeaveIdleLocked(entry);
  shard.all.erase(entry.all_pos);
  entry.in_table = false;
  // CloseLocked has already given up a closed member's place; subtracting again would let in one
  // connection too many.
  if (entry.closed) return false;
  counted_.fetch_sub(1);
  return true;
}

// Needs the lock of conn's shard. The member leaves idle but stays in all, so a loop over all may
// call this as it walks, while a loop over idle has to copy the list first. Kill runs under the
// lock and must not call back into the table.
void ConnectionTable::CloseLocked(TableMember* conn) {
  TableEntry& entry = conn->table_entry();
  if (entry.closed) return;
  LeaveIdleLocked(entry);
  entry.closed = true;
  counted_.fetch_sub(1);
  conn->Kill();
}

void ConnectionTable::Expire(Clock::time_point now) {
  for (auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    for (TableMember* conn : shard->all) {
      const TableEntry& entry = conn->table_entry();
      // Only kBusy is exempt, so a writing member expires too; a deadline equal to now counts as
      // passed.
      if (entry.state != ConnectionState::kBusy && !entry.closed && entry.deadline <= now) {
        CloseLocked(conn);
      }
    }
  }
}

bool ConnectionTable::CloseStalledWriter(Clock::time_point now,
                                         std::chrono::milliseconds write_timeout,
                                         std::chrono::milliseconds stalled) {
  auto locks = LockAll();
  // A writer's deadline is its last progress plus write_timeout. With a timeout of 30 s and
  // stalled at 5 s, latest is now + 25 s: a client silent for 6 s has now + 24 s and qualifies,
  // one silent for 2 s has now + 28 s and does not.
  const auto latest = now + write_timeout - stalled;
  TableMember* oldest = nullptr;
  for (auto& shard : shards_) {
    for (TableMember* conn : shard->all) {
      const TableEntry& entry = conn->table_entry();
      if (entry.state != ConnectionState::kWriting || entry.closed || entry.deadline > latest) {
        continue;
      }
      if (oldest == nullptr || entry.deadline < oldest->table_entry().deadline) oldest = conn;
    }
  }
  if (oldest == nullptr) return false;
  CloseLocked(oldest);
  return true;
}

void ConnectionTable::CloseIdle() {
  auto locks = LockAll();
  for (auto& shard : shards_) {
    shard->closing_idle = true;
    // A kept-alive connection whose next request has already arrived is not cut: that request
    // is read and answered, and the connection closes after it.
    std::vector<TableMember*> quiet;
    for (TableMember* conn : shard->idle) {
      if (!conn->HasPendingBytes()) quiet.push_back(conn);
    }
    for (TableMember* conn : quiet) CloseLocked(conn);
  }
}

bool ConnectionTable::CloseIdleWhenSettled() {
  auto locks = LockAll();
  for (auto& shard : shards_) {
    for (TableMember* conn : shard->all) {
      const TableEntry& entry = conn->table_entry();
      if (entry.closed) continue;
      if (entry.state != ConnectionState::kIdle || conn->HasPendingBytes()) return false;
    }
  }
  // Both passes run under the same locks, so no member can change state between the check and the
  // closing.
  for (auto& shard : shards_) {
    shard->closing_idle = true;
    std::vector<TableMember*> idle(shard->idle.begin(), shard->idle.end());
    for (TableMember* conn : idle) CloseLocked(conn);
  }
  return true;
}

// fn also gets members that are closed but not yet removed, and must not call a method that locks
// a shard.
void ConnectionTable::ForEach(const std::function<void(TableMember*)>& fn) {
  auto locks = LockAll();
  for (auto& shard : shards_) {
    for (TableMember* conn : shard->all) fn(conn);
  }
}

size_t ConnectionTable::size() {
  auto locks = LockAll();
  size_t n = 0;
  for (auto& shard : shards_) n += shard->all.size();
  return n;
}

size_t ConnectionTable::idle() {
  auto locks = LockAll();
  size_t n = 0;
  for (auto& shard : shards_) n += shard->idle.size();
  return n;
}

}  // namespace pluvo::httpserver::internal
