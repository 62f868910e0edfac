// Engine: what runs one agent turn for the coordinator. The coordinator calls Run once per
// run on the run's own thread with the run's context, and the engine reports through the
// given sink, reads answers from Interactions and steering inputs from Inputs, and
// checkpoints its own state through Control.
//
//   Result<agent::RunResult> MyEngine::Run(const Context& ctx, agent::RunRequest request,
//                                          agent::EventSink& sink) {
//     PLUVO_TRY(request.control->Checkpoint(ctx, checkpoint));
//     return agent::RunResult{.final_message = agent::MessageEvent{.content = "hi"}};
//   }
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/agent/attachment.h"
#include "packages/agent/capability.h"
#include "packages/agent/engine_binding.h"
#include "packages/agent/engine_checkpoint.h"
#include "packages/agent/event.h"
#include "packages/agent/identifier.h"
#include "packages/agent/interaction.h"
#include "packages/agent/prompt_plan.h"
#include "packages/agent/run_input.h"
#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::agent {

struct EngineOptions {
  std::string model;
  std::string reasoning;
  std::string permission;
  std::map<std::string, std::string> values;
};

// How an engine checkpoints its state and withdraws its questions during Run.
class RunControl {
 public:
  virtual ~RunControl() = default;
  virtual Error Checkpoint(const Context& ctx, const EngineCheckpoint& checkpoint) = 0;
  virtual Error CloseInteraction(const Context& ctx, const InteractionID& id,
                                 std::string_view reason) = 0;
  // The engine's model has the run's own message: what started the run was delivered, and a
  // stop from here on no longer leaves it untaken.
  virtual Error PromptTaken(const Context& ctx) {
    (void)ctx;
    return Error();
  }
};

struct RunRequest {
  ProjectID project_id;
  SessionID session_id;
  RunID run_id;
  PromptPlan prompt;
  std::vector<Attachment> attachments;
  std::vector<Capability> capabilities;
  std::optional<EngineBinding> binding;  // the session's, after any rebind
  EngineOptions options;
  // Shared, not copied, by Clone.
  std::shared_ptr<InteractionSource> interactions;
  std::shared_ptr<RunInputSource> inputs;
  std::shared_ptr<RunControl> control;

  RunRequest Clone() const { return *this; }
};

struct RunResult {
  std::optional<EngineBinding> binding;  // the engine session to keep for the next run
  std::optional<MessageEvent> final_message;

  RunResult Clone() const { return *this; }
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Should return once ctx ends. A returned binding must be valid.
  virtual Result<RunResult> Run(const Context& ctx, RunRequest request, EventSink& sink) = 0;
};

}  // namespace pluvo::agent
