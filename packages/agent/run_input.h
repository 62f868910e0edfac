// Steering inputs: more text and attachments the user sends to a run in progress. Each input
// reaches the engine as a RunInputDelivery that the engine claims with Begin before it tries
// to hand the input on and answers with Confirm afterwards, so the sender learns whether the
// engine tried and whether it succeeded. The run's RunInputMailbox holds one delivery that
// waits for the engine at a time.
//
//   PLUVO_ASSIGN_OR_RETURN(auto delivery, request.inputs->Receive(run_ctx));   // engine
//   if (delivery->Begin()) delivery->Confirm(Deliver(delivery->input), Error());
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "packages/agent/attachment.h"
#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::agent {

inline constexpr size_t kMaxRunInputTextBytes = 1 << 20;

struct RunInput {
  std::string id;  // the sender's identifier of the input
  std::string text;
  std::vector<Attachment> attachments;
};

struct RunInputResult {
  bool attempted = false;  // the engine claimed the input before trying to deliver it
  bool accepted = false;   // the engine delivered it

  bool operator==(const RunInputResult&) const = default;
};

class RunInputDelivery {
 public:
  explicit RunInputDelivery(RunInput input) : input(std::move(input)) {}

  // Whether the engine may go on and try to deliver the input: false once it is finished
  // (the sender gave up or the run ended).
  bool Begin();
  // Reports the outcome; only the first call counts. Never blocks.
  void Confirm(bool accepted, const Error& err);

  // Waits for the first confirmation: false when ctx ended first.
  bool Wait(const Context& ctx);
  // The first confirmation's outcome; meaningful once confirmed.
  std::pair<RunInputResult, Error> Outcome();

  const RunInput input;  // identifier and text as sent, attachments normalised

 private:
  // Shared with the wake-up of a waiting sender, which may run after the delivery is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool attempted = false;
    bool finished = false;
    RunInputResult result;
    Error err;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The engine's end of a run's input queue. The queue is never closed: an engine waits on it
// together with its run context.
class RunInputSource {
 public:
  virtual ~RunInputSource() = default;
  // The next delivery, or ctx's error once ctx ends first.
  virtual Result<std::shared_ptr<RunInputDelivery>> Receive(const Context& ctx) = 0;
};

namespace internal {

class RunInputMailbox : public RunInputSource {
 public:
  RunInputMailbox();

  // Queues a new delivery for input: ErrRunTerminal once closed, ErrAlreadyExists for an id
  // that has a delivery, ErrActiveRun while an earlier input still waits for the engine.
  Result<std::shared_ptr<RunInputDelivery>> Submit(RunInput input);
  // Forgets the id so it can be sent again (for an input the engine never claimed); a
  // delivery still queued stays there, and the engine's Begin on it answers false.
  void Forget(const std::string& id, const std::shared_ptr<RunInputDelivery>& delivery);
  // Answers every outstanding delivery with ErrRunTerminal; later submissions are refused.
  void Close();

  Result<std::shared_ptr<RunInputDelivery>> Receive(const Context& ctx) override;

 private:
  // Shared with the wake-ups of waiting engines, which may outlive a call.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<RunInputDelivery> waiting;  // room for one
  };

  std::mutex mu_;
  std::shared_ptr<Queue> queue_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<RunInputDelivery>> deliveries_;
};

}  // namespace internal
}  // namespace pluvo::agent
