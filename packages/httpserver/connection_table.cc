#include "packages/httpserver/connection_table.h"

#include <algorithm>

namespace pluvo::httpserver::internal {

ConnectionTable::ConnectionTable(size_t capacity) : capacity_(std::max<size_t>(1, capacity)) {}

void ConnectionTable::SetCapacity(size_t capacity) {
  std::lock_guard lock(mu_);
  capacity_ = std::max<size_t>(1, capacity);
}

size_t ConnectionTable::capacity() {
  std::lock_guard lock(mu_);
  return capacity_;
}

bool ConnectionTable::Admit(TableMember* conn, std::chrono::steady_clock::time_point deadline,
                            bool has_data) {
  std::lock_guard lock(mu_);
  if (counted_ >= capacity_) {
    TableMember* evicted = EvictionCandidateLocked();
    if (evicted == nullptr) return false;
    CloseLocked(evicted);
  }
  TableEntry& entry = conn->table_entry();
  entry.all_pos = all_.insert(all_.end(), conn);
  entry.in_table = true;
  ++counted_;
  entry.state = ConnectionState::kReading;
  entry.deadline = deadline;
  if (closing_idle_) {
    CloseLocked(conn);
    return true;
  }
  if (has_data) return true;
  entry.state = ConnectionState::kIdle;
  entry.idle_pos = idle_.insert(idle_.end(), conn);
  entry.in_idle = true;
  return true;
}

TableMember* ConnectionTable::EvictionCandidateLocked() {
  TableMember* quiet = nullptr;  // the oldest fresh one without unread bytes
  for (TableMember* conn : idle_) {
    if (quiet != nullptr && conn->table_entry().fresh) continue;
    if (conn->HasPendingBytes()) continue;
    if (!conn->table_entry().fresh) return conn;
    quiet = conn;
  }
  // A head that trickles in goes before a new connection whose first bytes may be on their
  // way: under a flood of slow heads, new clients would otherwise be the ones closed.
  if (TableMember* head = SlowestHeadLocked()) return head;
  if (quiet != nullptr) return quiet;
  return idle_.empty() ? nullptr : idle_.front();
}

TableMember* ConnectionTable::SlowestHeadLocked() {
  auto now = std::chrono::steady_clock::now();
  TableMember* slowest = nullptr;
  double slowest_rate = 0;
  for (TableMember* conn : all_) {
    const TableEntry& entry = conn->table_entry();
    if (!entry.partial_head || entry.closed) continue;
    double seconds = std::chrono::duration<double>(now - entry.head_since).count();
    double rate = static_cast<double>(entry.head_bytes) / std::max(seconds, 1e-3);
    if (slowest == nullptr || rate < slowest_rate) {
      slowest = conn;
      slowest_rate = rate;
    }
  }
  return slowest;
}

void ConnectionTable::EnterIdleLocked(TableMember* conn, TableEntry& entry) {
  if (entry.spare_node.empty()) {
    entry.idle_pos = idle_.insert(idle_.end(), conn);
  } else {
    idle_.splice(idle_.end(), entry.spare_node);
    entry.idle_pos = std::prev(idle_.end());
  }
  entry.in_idle = true;
}

void ConnectionTable::LeaveIdleLocked(TableEntry& entry) {
  if (!entry.in_idle) return;
  // The node is kept for the next idle spell: a connection turns idle after every request.
  entry.spare_node.splice(entry.spare_node.end(), idle_, entry.idle_pos);
  entry.in_idle = false;
}

bool ConnectionTable::SetState(TableMember* conn, ConnectionState state,
                               std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mu_);
  TableEntry& entry = conn->table_entry();
  if (!entry.in_table || entry.closed) return false;
  LeaveIdleLocked(entry);
  entry.fresh = false;
  entry.partial_head = false;
  entry.state = state;
  entry.deadline = deadline;
  if (state == ConnectionState::kIdle) {
    if (closing_idle_) {
      CloseLocked(conn);
      return false;
    }
    EnterIdleLocked(conn, entry);
  }
  return true;
}

bool ConnectionTable::ReadingHead(TableMember* conn, std::chrono::steady_clock::time_point since,
                                  size_t bytes, std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mu_);
  TableEntry& entry = conn->table_entry();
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
  std::lock_guard lock(mu_);
  TableEntry& entry = conn->table_entry();
  if (!entry.in_table) return false;
  LeaveIdleLocked(entry);
  all_.erase(entry.all_pos);
  entry.in_table = false;
  if (entry.closed) return false;
  --counted_;
  return true;
}

void ConnectionTable::CloseLocked(TableMember* conn) {
  TableEntry& entry = conn->table_entry();
  if (entry.closed) return;
  LeaveIdleLocked(entry);
  entry.closed = true;
  --counted_;
  conn->Kill();
}

void ConnectionTable::Expire(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  for (TableMember* conn : all_) {
    const TableEntry& entry = conn->table_entry();
    if (entry.state != ConnectionState::kBusy && !entry.closed && entry.deadline <= now) {
      CloseLocked(conn);
    }
  }
}

bool ConnectionTable::CloseStalledWriter(std::chrono::steady_clock::time_point now,
                                         std::chrono::milliseconds write_timeout,
                                         std::chrono::milliseconds stalled) {
  std::lock_guard lock(mu_);
  const auto latest = now + write_timeout - stalled;
  TableMember* oldest = nullptr;
  for (TableMember* conn : all_) {
    const TableEntry& entry = conn->table_entry();
    if (entry.state != ConnectionState::kWriting || entry.closed || entry.deadline > latest) {
      continue;
    }
    if (oldest == nullptr || entry.deadline < oldest->table_entry().deadline) oldest = conn;
  }
  if (oldest == nullptr) return false;
  CloseLocked(oldest);
  return true;
}

void ConnectionTable::CloseIdle() {
  std::lock_guard lock(mu_);
  closing_idle_ = true;
  while (!idle_.empty()) CloseLocked(idle_.front());
}

void ConnectionTable::ForEach(const std::function<void(TableMember*)>& fn) {
  std::lock_guard lock(mu_);
  for (TableMember* conn : all_) fn(conn);
}

size_t ConnectionTable::size() {
  std::lock_guard lock(mu_);
  return all_.size();
}

size_t ConnectionTable::idle() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace pluvo::httpserver::internal
