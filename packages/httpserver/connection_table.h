// ConnectionTable: the open connections of a server, at most a fixed number. It knows
// which connections wait idle for their next request (oldest first), which are reading a
// request, which are busy in a handler, and until when each may wait: a full table closes
// a connection to admit a new one (the oldest kept-alive one whose next request has not
// begun to arrive, else the one whose request head arrives slowest, else another idle one),
// and a sweep closes the ones that waited too long. Closing here means shutting the socket
// down; the connection notices and leaves the table itself. Internal to the server.
//
//   ConnectionTable table(1024);
//   if (table.Admit(conn)) table.SetState(conn, kIdle, deadline);
//   table.Expire(std::chrono::steady_clock::now());
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

namespace pluvo::httpserver::internal {

class TableMember;

// kWriting: the handler is done, and the event loop sends the rest of its answer.
enum class ConnectionState { kIdle, kReading, kBusy, kWriting, kClosing };

// What the table keeps inside each member; only the table touches it, under its lock.
struct TableEntry {
  ConnectionState state = ConnectionState::kIdle;
  std::chrono::steady_clock::time_point deadline;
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
  // Bytes have arrived that nobody has read yet; called under the table's lock.
  virtual bool HasPendingBytes() const = 0;
  TableEntry& table_entry() { return entry_; }

 private:
  TableEntry entry_;
};

class ConnectionTable {
 public:
  explicit ConnectionTable(size_t capacity);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // The server settles its bound once it knows the descriptors it may open, before it
  // admits anything.
  void SetCapacity(size_t capacity);
  size_t capacity();

  // Takes conn in until the deadline, after closing an idle connection when the table is
  // full; idle unless its first bytes are already there (a connection is not evicted for
  // one that is newer). Closing a connection whose request is on its way loses that request
  // without an answer, while a client whose kept-alive connection closes asks again on a new
  // one: so the oldest kept-alive connection without unread bytes goes first, then the oldest
  // one without unread bytes, then the oldest. The connection whose head has arrived at the
  // lowest byte rate goes before any but the kept-alive ones: a client that trickles its
  // head must not keep others out. False when every place is taken by a connection at work.
  bool Admit(TableMember* conn, std::chrono::steady_clock::time_point deadline, bool has_data);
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
  // Closes the idle members now and every member that becomes idle from now on.
  void CloseIdle();
  // Calls fn for every member, under the table's lock.
  void ForEach(const std::function<void(TableMember*)>& fn);

  size_t size();
  size_t idle();

 private:
  void CloseLocked(TableMember* conn);
  // Null when no member may be closed for a new one.
  TableMember* EvictionCandidateLocked();
  TableMember* SlowestHeadLocked();
  void EnterIdleLocked(TableMember* conn, TableEntry& entry);
  void LeaveIdleLocked(TableEntry& entry);

  size_t capacity_;
  std::mutex mu_;
  std::list<TableMember*> all_;
  std::list<TableMember*> idle_;  // oldest first
  size_t counted_ = 0;
  bool closing_idle_ = false;
};

}  // namespace pluvo::httpserver::internal
