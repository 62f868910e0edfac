// TerminalEventDispatcher: delivers every run's terminal UI event from the coordinator's
// outbox exactly once to the session's journal and then to the live streams. A claim leases
// the run's row; the event is rebuilt from the stored run, appended once by id, fanned out
// when it was new, and the row acknowledged; a failed append comes back after a doubling
// delay. Publish delivers one run at once on the caller's thread; one worker thread drains
// whatever is due, also what an earlier process left behind.
//
//   PLUVO_ASSIGN_OR_RETURN(auto dispatcher, agentapp::TerminalEventDispatcher::Create({
//       .store = state_store,
//       .append_once = [&](agentcontracts::AgentEvent e) {
//         return chat.AppendAgentEventOnce(ctx, e);
//       },
//       .publish_persisted = [&](agentcontracts::AgentEvent e) {
//         return broker.PublishPersisted(e);
//       }}));
//   PLUVO_TRY(dispatcher->Start(ctx));
//   ...
//   PLUVO_TRY(dispatcher->Close(ctx));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/repository/agents/coordinator_state_store.h"
#include "services/server/internal/service/agentcontracts/agent_event.h"

namespace pluvo::service::agentapp {

inline constexpr std::string_view kTerminalEventIDPrefix = "agent-terminal-";
inline constexpr std::chrono::milliseconds kTerminalPollInterval{500};
inline constexpr std::chrono::seconds kTerminalLeaseDuration{30};
inline constexpr std::chrono::seconds kTerminalBaseRetryDelay{1};
inline constexpr std::chrono::seconds kTerminalMaxRetryDelay{60};
inline constexpr int kTerminalDrainBatch = 100;
// A row whose event cannot be built from its run never will be: after this many claims it
// is given up, so that its session admits runs again.
inline constexpr uint64_t kTerminalMaxUndeliverableAttempts = 3;

using AppendOnceFunc =
    std::function<Result<std::pair<agentcontracts::AgentEvent, bool>>(agentcontracts::AgentEvent)>;
using PublishPersistedFunc = std::function<Error(agentcontracts::AgentEvent)>;

struct TerminalEventDispatcherOptions {
  std::shared_ptr<repository::agents::AgentCoordinatorStateStore> store;
  AppendOnceFunc append_once;
  PublishPersistedFunc publish_persisted;
  // Each blank or non-positive setting takes its default.
  std::string owner;
  std::chrono::nanoseconds poll_interval{0};
  std::chrono::nanoseconds lease_duration{0};
  std::chrono::nanoseconds base_retry_delay{0};
  std::chrono::nanoseconds max_retry_delay{0};
  std::function<Time()> now;
};

class TerminalEventDispatcher {
 public:
  [[nodiscard]] static Result<std::unique_ptr<TerminalEventDispatcher>> Create(
      TerminalEventDispatcherOptions options);
  ~TerminalEventDispatcher();
  TerminalEventDispatcher(const TerminalEventDispatcher&) = delete;
  TerminalEventDispatcher& operator=(const TerminalEventDispatcher&) = delete;

  // Starts the worker once; later calls do nothing.
  [[nodiscard]] Error Start(const Context& ctx);
  // Delivers the run's terminal event now. Only the type and run id are read: what is
  // journaled is rebuilt from the stored run. Delivery failures are logged and left to the
  // worker; only a non-terminal type or a blank run id fails.
  [[nodiscard]] Error Publish(const agentcontracts::AgentEvent& event);
  // Stops the worker and waits for it, or until ctx ends (its error is returned).
  [[nodiscard]] Error Close(const Context& ctx);

  // One drain pass of at most kTerminalDrainBatch deliveries, as the worker runs it.
  [[nodiscard]] Error DrainForTesting() { return Drain(Context::Background()); }
  const std::string& owner() const { return owner_; }

 private:
  explicit TerminalEventDispatcher(TerminalEventDispatcherOptions options);

  void Signal();
  void Work(Context ctx);
  Error Drain(const Context& ctx);
  Error Deliver(const Context& ctx, const repository::agents::AgentTerminalEventDelivery& d);
  // Journals the run's steering messages it never took in and rejects their receipts.
  Error NoteUntakenInputs(const Context& ctx, const pluvo::agent::Run& run);
  std::chrono::nanoseconds RetryDelay(uint64_t attempt) const;

  std::shared_ptr<repository::agents::AgentCoordinatorStateStore> store_;
  AppendOnceFunc append_once_;
  PublishPersistedFunc publish_persisted_;
  std::string owner_;
  std::chrono::nanoseconds poll_interval_;
  std::chrono::nanoseconds lease_duration_;
  std::chrono::nanoseconds base_retry_delay_;
  std::chrono::nanoseconds max_retry_delay_;
  std::function<Time()> now_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool signalled_ = false;  // the one-slot signal
  bool started_ = false;
  bool closed_ = false;
  std::optional<CancelFunc> cancel_;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> worker_done_ = std::make_shared<std::atomic<bool>>(false);
  std::condition_variable done_cv_;
};

// What a run's terminal UI event says for the coordinator's final run status and message;
// none for a status that is not final. The live projection and the outbox share it, so the
// journaled event shows what the live path would have shown.
struct TerminalEventText {
  std::string_view type;
  std::string message;
  std::string_view phase;
  std::string_view stop_reason;
};
[[nodiscard]] std::optional<TerminalEventText> TerminalTextFor(std::string_view run_status,
                                                               std::string_view message);

// The UI event of a claimed delivery, in semantic form; fails for a delivery without event
// id, without terminal status or without completion time.
[[nodiscard]] Result<agentcontracts::AgentEvent> TerminalAgentEvent(
    const repository::agents::AgentTerminalEventDelivery& delivery);

}  // namespace pluvo::service::agentapp
