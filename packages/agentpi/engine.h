// Engine: runs one coordinator run in a pi process of its own process group: a fresh one, or
// the one the session's last run left when the configuration keeps pi warm. It checks
// the request, resolves the workspace and policy, starts pi with the managed extension,
// verifies the session and model pi opened, waits for the extension and its MCP servers,
// checkpoints twice before the prompt, turns pi's events into numbered coordinator events,
// raises pi's questions and tool approvals as interactions, forwards steering input, and
// stops pi gracefully, or by killing its group, when the run is cancelled. With kept
// processes, a session's pi may be started ahead of its first run, which then takes it as a
// later run takes the pi its last run left.
//
//   warm->StartAhead(pi_session, [engine, request](const Context& c) {
//     return engine->StartProcessAhead(c, request);
//   });
//
//   PLUVO_ASSIGN_OR_RETURN(auto engine, agentpi::Engine::New(config));
//   PLUVO_ASSIGN_OR_RETURN(agent::RunResult result, engine->Run(ctx, request, sink));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/agent/engine.h"
#include "packages/agent/event.h"
#include "packages/agent/interaction.h"
#include "packages/agent/prompt_plan.h"
#include "packages/agentpi/config.h"
#include "packages/agentpi/rpc_client.h"
#include "packages/agentpi/warm_processes.h"

namespace pluvo::agentpi {

inline constexpr std::string_view kEngineID = "pi";
inline constexpr std::string_view kRuntimeCheckCommand = "pluvo-runtime-check";
// The managed extension's command that hands a kept pi the next run's servers and policy.
inline constexpr std::string_view kRuntimeBindCommand = "pluvo-run-bind";

// What a session's first run would start its pi with, known before that run exists.
struct StartAheadRequest {
  agent::SessionID session_id;
  agent::ProjectID project_id;
  agent::PromptPlan prompt;  // only its instructions reach pi
  agent::EngineOptions options;
  std::optional<agent::EngineBinding> binding;
};

class Engine : public agent::Engine {
 public:
  static Result<std::unique_ptr<Engine>> New(Config config);

  Result<agent::RunResult> Run(const Context& ctx, agent::RunRequest request,
                               agent::EventSink& sink) override;
  // Starts the pi the session's next run would start, with that run's command line and
  // environment but none of its servers, policy or variables, for WarmProcesses::StartAhead
  // to keep for that run.
  Result<WarmProcess> StartProcessAhead(const Context& ctx, const StartAheadRequest& request) const;

  const Config& config() const { return config_; }

 private:
  explicit Engine(Config config) : config_(std::move(config)) {}
  Config config_;
};

// The pi session an agent session's runs use: the one its binding names, else one named
// after the agent session.
std::string PiSessionName(const agent::SessionID& session,
                          const std::optional<agent::EngineBinding>& binding);

// Waits until the managed extension reports its runtime ready through its one command.
Error CheckRuntimeReady(const Context& ctx, RPCClient& client);

// pi's report of a failed model request made fit to show a user: the secrets, API keys
// ("sk-...") and bearer or basic credentials masked, control characters blanked, at most 300
// bytes that end on a whole character.
std::string ModelErrorDetail(std::string_view message, const std::vector<std::string>& secrets);

namespace internal {

struct SplitPrompt {
  std::string instructions;
  std::string prompt;
  std::string history;
};
SplitPrompt SplitPromptPlan(const agent::PromptPlan& plan);
// The first 16 bytes of the SHA-256 of text as 32 lowercase hexadecimal digits.
std::string ShortDigest(std::string_view text);

// One open question of pi's extension.
struct PendingDialog {
  std::string id;  // pi's request id
  std::string method;
  std::vector<std::string> options;
  std::optional<std::chrono::system_clock::time_point> expires;
};
Error MakeInteraction(const Record& record, const agent::RunID& run, PendingDialog* dialog,
                      agent::InteractionRequest* request);
void PopulateToolApproval(agent::InteractionRequest* request);
// The answer line to pi for a response to the dialog, or the failure that keeps it open.
Result<std::string> AnswerLine(const PendingDialog& dialog,
                               const agent::InteractionResponse& response);
bool SteeringMessageMatches(std::string_view message_json, std::string_view input_id);
std::string SteeringText(std::string_view input_id, std::string_view text,
                         std::string_view attachment_text);

// The "prompt" parameters {"message", "images", "expandPromptTemplates": false}; each image's
// data moves into the line as it is written, so the line is the only large copy left.
std::string PromptParams(std::string_view message, std::vector<PiImage>* images);

agent::DiagnosticEvent SafeRuntimeNotification(std::string_view text);
// (stop, recognised)
std::pair<bool, bool> ContextBudgetNotification(std::string_view text, std::string_view token);
// (activity, recognised)
std::pair<std::optional<agent::ModelActivity>, bool> ModelActivityNotification(
    std::string_view text, std::string_view token);

}  // namespace internal
}  // namespace pluvo::agentpi
