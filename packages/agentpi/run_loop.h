// RunLoop: one pi run's event loop, beside the engine's run (run.cc) that starts pi and hands
// it the prompt. It turns pi's events into coordinator events, raises pi's questions as
// interactions and sends their answers back, forwards steering input, captures pi's retries
// and ends the run on pi's last attempt, a failure, or the end of the run's context. The
// reads of pi's answers that the run and the loop share come with it.
//
//   internal::RunLoop loop(config, client, sink, request, token);
//   Result<std::optional<agent::MessageEvent>> final = loop.Consume(ctx);
//   if (loop.Settled()) ...;  // nothing of this run is left with pi
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/agent/engine.h"
#include "packages/agent/event.h"
#include "packages/agent/interaction.h"
#include "packages/agentpi/config.h"
#include "packages/agentpi/engine.h"
#include "packages/agentpi/retry_capture.h"
#include "packages/agentpi/rpc_client.h"

namespace pluvo::agentpi::internal {

// The JSON of text; a discarded value when it is none.
nlohmann::json ParseOr(std::string_view text);
// The string member name of object; "" when it has none.
std::string Member(const nlohmann::json& object, const char* name);

// What pi answers to get_state, as far as the engine reads it.
struct PiState {
  std::string session_id;
  std::string session_file;
  int64_t message_count = 0;
  std::string thinking_level;
  std::string model_id;
  std::string provider;
  std::vector<std::string> input;
  bool busy = false;  // streaming, compacting or holding queued messages
};

Result<PiState> GetState(const Context& ctx, RPCClient& client);
bool TakesImages(const PiState& state);
// The reply's "disposition", which pi leaves out: absent counts as the expected one.
std::string Disposition(std::string_view data, std::string_view expected);

// One pi run's event loop with its interactions and steering input.
class RunLoop {
 public:
  RunLoop(const Config& config, RPCClient& client, agent::EventSink& sink,
          const agent::RunRequest& request, std::string token)
      : config_(config),
        client_(client),
        sink_(sink),
        request_(request),
        token_(std::move(token)) {}

  // The final message and the run's error.
  Result<std::optional<agent::MessageEvent>> Consume(const Context& run_ctx);
  // Whether pi holds nothing of this run any more: no steering input it has not taken in.
  bool Settled() const { return steering_.empty() && !client_.pending_steering; }

 private:
  Error Publish(const Context& ctx, agent::Event event) {
    return sink_.Publish(ctx, std::move(event));
  }
  // An event of pi; true when the loop ends (with *end_err).
  Error HandleEvent(const Context& ctx, const Record& event, bool* ended);
  Error HandleMessageStart(const Context& ctx, const Record& event);
  Error HandleMessageUpdate(const Context& ctx, const Record& event);
  Error HandleToolEvent(const Context& ctx, const std::string& type, const Record& event);
  // Gives a call the model sent without a usable id or name one of the run's own, so that it
  // is shown with what became of it; true when it had none.
  bool StandInToolIdentity(const std::string& type, agent::ToolEvent& tool);
  Error HandleRetryStart(const Context& ctx, const Record& event);
  void HandleRetryEnd(const Record& event, bool* ended);
  Error HandleMessageEnd(const Context& ctx, const Record& event);
  Error HandleNotify(const Context& ctx, const std::string& text);
  Error HandleDialog(const Context& ctx, const Record& event);
  Error HandleResponse(const Context& ctx, agent::InteractionResponse response);
  Error HandleTick(const Context& ctx);
  void HandleInput(const Context& ctx, std::shared_ptr<agent::RunInputDelivery> delivery);
  bool SendSteeringInput(const Context& ctx, agent::RunInputDelivery& delivery);
  void CheckSteeringEcho(const Context& ctx, const std::string& message, Error* err);
  Error EndError(const Context& ctx);

  const Config& config_;
  RPCClient& client_;
  agent::EventSink& sink_;
  const agent::RunRequest& request_;
  const std::string token_;

  int assistant_count_ = 0;
  std::string item_id_;
  // The stand-in ids of the calls under way that came without a usable id, by what they came
  // with, oldest first.
  std::map<std::string, std::deque<std::string>> stand_in_calls_;
  int stand_in_count_ = 0;
  std::optional<agent::MessageEvent> final_message_;
  Error message_failure_;
  Error stop_failure_;
  bool last_aborted_ = false;
  std::optional<agent::ModelActivity> last_activity_;
  int retry_attempt_ = 0;
  std::string retry_request_id_;
  std::map<std::string, internal::PendingDialog> dialogs_;
  std::map<std::string, agent::RunInput> steering_;
  std::unique_ptr<internal::RetryCapture> retries_;  // none unless the run is captured
};

}  // namespace pluvo::agentpi::internal
