// RPCClient: one pi process in its RPC mode, spoken to in JSON lines over its standard input
// and output. Commands get the ids pluvo-1, pluvo-2 ... and wait for the reply with their id;
// every other line is an event, queued for the engine in a bounded queue. The first failure
// is latched and ends every wait; Close ends the input, waits for the process and kills its
// group when it does not leave in time.
//
//   PLUVO_ASSIGN_OR_RETURN(auto client, RPCClient::Start(ctx, {.executable = pi, ...}));
//   PLUVO_ASSIGN_OR_RETURN(std::string state, client->Call(ctx, "get_state"));
//   while (auto event = client->TryNextEvent()) Handle(*event);
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_value.h"
#include "packages/base/one_shot.h"
#include "packages/base/result.h"
#include "packages/base/subprocess.h"

namespace pluvo::agentpi {

inline constexpr size_t kDefaultMaxMessageBytes = 96u << 20;
inline constexpr size_t kEventQueueCapacity = 512;
// From this many waiting events on, a text or thinking delta joins the one queued before it
// (same kind, same content index): pi sends a long answer in pieces far faster than the
// engine journals them one by one, and a delta only appends text.
inline constexpr size_t kJoinDeltasFrom = 32;
inline constexpr std::chrono::milliseconds kDefaultCloseTimeout{3000};

inline const Error kErrInvalidJSONL = Sentinel("Pi emitted invalid JSONL");
inline const Error kErrEventQueueFull = Sentinel("Pi event queue exceeded its bounded capacity");
inline const Error kErrCommandRejected =
    Sentinel("Pi rejected the RPC command; check the managed runtime configuration");
// A line above the client's bound: the end of a message that long (it carries the whole
// message) is refused, with the bound in its text.
inline const Error kErrMessageTooLarge = Sentinel("Pi message above the line bound");
// The clean end of pi's output, and what Err answers after Close when nothing failed before.
inline const Error kErrEOF = Sentinel("EOF");

// One decoded line: member name -> the member's raw JSON text.
using Record = std::map<std::string, json::Raw>;

struct ClientConfig {
  std::string executable;  // absolute
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // the child's whole environment; later entries win
  std::string working_dir;
  int stderr_fd = -1;            // the child's standard error goes here; -1 discards it
  size_t max_message_bytes = 0;  // 0: kDefaultMaxMessageBytes
  std::chrono::milliseconds close_timeout{0};  // 0 or less: kDefaultCloseTimeout
  // Called on the reader's thread with each event before it is queued, to drop what the
  // engine never reads: the queue then holds what the engine needs, not whole lines.
  std::function<void(Record&)> trim_event;
};

// The member as text, or "" when absent or not text.
std::string RecordString(const Record& record, std::string_view name);
// The member as a boolean, or false when absent or not a boolean.
bool RecordBool(const Record& record, std::string_view name);

// Wakes a thread that waits for several sources at once: the client pokes it when an event
// is queued and when it fails.
class Wakeup {
 public:
  void Notify();
  uint64_t Generation();
  // Blocks until a Notify after the generation read, or until the deadline.
  void WaitUntil(uint64_t generation, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

struct ReplySlot;

namespace internal {
// A queued event; a text or thinking delta keeps what later deltas joined to it apart (decoded)
// until it is taken, so that joining costs what each piece adds.
struct QueuedEvent {
  Record record;
  bool keyed = false;    // join_key was worked out
  std::string join_key;  // the update's kind and content index; empty: joins nothing
  std::string own;       // the record's own delta, decoded, once another joined it
  std::string joined;    // the joined deltas' text, in order
};
}  // namespace internal

namespace internal {
// A lock that can be waited for with a limit, built on a condition variable (which the thread
// checker follows, unlike the timed lock of the standard library).
class WriteLock {
 public:
  void lock();
  void unlock();
  bool try_lock_for(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};
}  // namespace internal

class RPCClient {
 public:
  static Result<std::shared_ptr<RPCClient>> Start(const Context& ctx, ClientConfig config);
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // Writes one line: the JSON object text given, unchanged.
  Error Send(const Context& ctx, std::string_view json_object);
  // Sends the command with its parameters (a JSON object text; empty for none) and waits for
  // its reply: the reply's "data" text (empty when absent). No time limit of its own.
  // The parameters are taken by value so that a large prompt line is extended in place.
  Result<std::string> Call(const Context& ctx, std::string_view type, std::string params = "");
  // The latched failure, or none.
  Error Err();
  // Once: ends pi's input, waits up to the close timeout for it to exit, else kills its
  // group; returns after the process was reaped. Always succeeds.
  Error Close();
  // SIGKILL to the child's process group, unless it was reaped already.
  void KillGroup();
  pid_t pid() const { return pid_; }  // also the id of its process group

  // The next queued event, or none.
  std::optional<Record> TryNextEvent();
  size_t QueuedEvents();
  // Whether an event of this "type" waits in the queue.
  bool QueuedEventOfType(std::string_view type);
  // Fires once the first failure is latched.
  const OneShot& Done() const { return done_; }
  // Poked on every queued event and on the first failure.
  void SetWakeup(std::shared_ptr<Wakeup> wakeup);
  // The wakeup in place, made and set first when there is none.
  std::shared_ptr<Wakeup> EnsureWakeup();

  // Set by the engine while a steering input was sent and not echoed yet.
  std::atomic<bool> pending_steering{false};

 private:
  RPCClient() = default;
  void Fail(const Error& err);
  void ReadLoop();
  void WaitLoop();
  void Poke();

  std::unique_ptr<Subprocess> process_;
  pid_t pid_ = -1;
  size_t max_message_bytes_ = kDefaultMaxMessageBytes;
  std::function<void(Record&)> trim_event_;
  std::chrono::milliseconds close_timeout_ = kDefaultCloseTimeout;

  std::mutex mu_;  // pending_, err_, events_, wakeup_
  std::map<std::string, std::shared_ptr<ReplySlot>> pending_;
  Error err_;
  std::deque<internal::QueuedEvent> events_;
  std::shared_ptr<Wakeup> wakeup_;

  internal::WriteLock write_mu_;  // whole lines, and the input's close
  bool stdin_closed_ = false;     // guarded by write_mu_
  std::mutex reap_mu_;            // a kill never reaches a reaped (and maybe reused) group
  bool reaped_ = false;           // guarded by reap_mu_

  std::atomic<uint64_t> seq_{0};
  OneShot done_;
  OneShot reader_ended_;
  OneShot waited_;
  std::once_flag close_once_;
  std::thread reader_;
  std::thread waiter_;
};

}  // namespace pluvo::agentpi
