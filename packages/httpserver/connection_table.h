// ConnectionTable: the open connections of a server, at most a fixed number. It knows
// which connections wait idle for their next request (oldest first), which are reading a
// request, which are busy in a handler, and until when each may wait: a full table closes
// a connection to admit a new one (the oldest kept-alive one whose next request has not
// begun to arrive, else the one whose request head arrives slowest, else another idle one),
// and a sweep closes the ones that waited too long. Closing here means shutting the socket
// down; the connection notices and leaves the table itself. Internal to the server.
//
// The table is split into shards, one for each event loop: a connection changes state twice
// a request, and one lock for all of them made the loops queue on each other. The bound on
// open connections holds for all shards together, and a full table chooses whom to close
// among all of them.
//
//   ConnectionTable table(1024, /*shards=*/4);
//   if (table.Admit(conn, deadline, false, /*shard=*/loop)) table.SetState(conn, kIdle, deadline);
//   table.Expire(std::chrono::steady_clock::now());
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace pluvo::httpserver::internal {

class TableMember;

// kWriting: the handler is done, and the event loop sends the rest of its answer.
enum class ConnectionState { kIdle, kReading, kBusy, kWriting, kClosing };

// What the table keeps inside each member; only the table touches it, under its shard's lock.
struct TableEntry {
  size_t shard = 0;  // set once, when admitted
  ConnectionState state = ConnectionState::kIdle;
  std::chrono::steady_clock::time_point deadline;
  // Since when it waits idle: the shards' idle lists are compared by it.
  std::chrono::steady_clock::time_point idle_since;
  std::list<TableMember*>::iterator all_pos;
  std::list<TableMember*>::iterator idle_pos;
  // The member's node of the idle list while it is not idle.
  std::list<TableMember*> spare_node;
  bool in_table = false;
  bool in_idle = false;
  bool fresh = true;    // admitted and not yet read: its first request may be on its way
  bool closed = false;  // shut down by the table: it no longer counts against the bound
  // A request head that has begun to arrive and is not complete: since when, and its bytes.
  bool partial_head = false;
  std::chrono::steady_clock::time_point head_since;
  size_t head_bytes = 0;
};

// A connection as the table sees it.
class TableMember {
 public:
  virtual ~TableMember() = default;
  // Shuts the socket down so that whatever waits on it returns; thread-safe.
  virtual void Kill() = 0;
  // Bytes have arrived that nobody has read yet; called under a shard's lock.
  virtual bool HasPendingBytes() const = 0;
  TableEntry& table_entry() { return entry_; }

 private:
  TableEntry entry_;
};

class ConnectionTable {
 public:
  explicit ConnectionTable(size_t capacity, size_t shards = 1);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // The server settles its bound once it knows the descriptors it may open, before it
  // admits anything.
  void SetCapacity(size_t capacity);
  size_t capacity();
  size_t shards() const { return shards_.size(); }

  // Takes conn in until the deadline, after closing an idle connection when the table is
  // full; idle unless its first bytes are already there (a connection is not evicted for
  // one that is newer). Closing a connection whose request is on its way loses that request
  // without an answer, while a client whose kept-alive connection closes asks again on a new
  // one: so the oldest kept-alive connection without unread bytes goes first, then the oldest
  // one without unread bytes, then the oldest. The connection whose head has arrived at the
  // lowest byte rate goes before any but the kept-alive ones: a client that trickles its
  // head must not keep others out. False when every place is taken by a connection at work.
  // conn stays in the given shard (taken modulo the number of shards) for its whole life.
  bool Admit(TableMember* conn, std::chrono::steady_clock::time_point deadline, bool has_data,
             size_t shard = 0);
  // A member changes state. False when the table has closed it (or closes every idle
  // connection and conn would become one): the caller ends the connection.
  bool SetState(TableMember* conn, ConnectionState state,
                std::chrono::steady_clock::time_point deadline = {});
  // conn reads a request head that began at since and has bytes so far; otherwise as
  // SetState(conn, kReading, deadline).
  bool ReadingHead(TableMember* conn, std::chrono::steady_clock::time_point since, size_t bytes,
                   std::chrono::steady_clock::time_point deadline);
  // Takes conn out. True when its place was still counted (a waiting admission may use it).
  bool Remove(TableMember* conn);

  // Closes every idle or reading member whose deadline has passed.
  void Expire(std::chrono::steady_clock::time_point now);
  // Closes the writing member whose client has taken nothing for the longest, when that is
  // at least stalled (its deadline is the write timeout after the last byte taken). False
  // when there is none.
  bool CloseStalledWriter(std::chrono::steady_clock::time_point now,
                          std::chrono::milliseconds write_timeout,
                          std::chrono::milliseconds stalled);
  // Closes the idle members now and every member that becomes idle from now on, but for
  // those whose next request has already arrived: that one is still served.
  void CloseIdle();
  // CloseIdle once no member is at work: every open one waits idle for a next request that
  // has not begun to arrive. False, closing nothing, while one is at work.
  bool CloseIdleWhenSettled();
  // Calls fn for every member, under the lock of every shard.
  void ForEach(const std::function<void(TableMember*)>& fn);

  size_t size();
  size_t idle();

 private:
  struct Shard {
    std::mutex mu;
    std::list<TableMember*> all;
    std::list<TableMember*> idle;  // oldest first
    bool closing_idle = false;
  };
  // Every shard's lock, taken in shard order.
  std::vector<std::unique_lock<std::mutex>> LockAll();
  // Takes a place when one is free.
  bool Reserve();
  void InsertLocked(Shard& shard, TableMember* conn, std::chrono::steady_clock::time_point deadline,
                    bool has_data);
  void CloseLocked(TableMember* conn);
  // Null when no member may be closed for a new one; every shard is locked.
  TableMember* EvictionCandidateLocked();
  TableMember* SlowestHeadLocked();
  void EnterIdleLocked(Shard& shard, TableMember* conn, TableEntry& entry);
  void LeaveIdleLocked(TableEntry& entry);

  std::atomic<size_t> capacity_;
  std::vector<std::unique_ptr<Shard>> shards_;
  // Places taken, in all shards together; a member the table closed no longer counts.
  std::atomic<size_t> counted_{0};
};

}  // namespace pluvo::httpserver::internal
