/*
 * Starts pi as a child process, asks it for its models over RPC and turns the JSON answer into
 * catalog entries. ListModels drives the sequence: make pi's home, start the client, check the
 * runtime, fetch and decode the models, then visit the reasoning ones. For those it selects the
 * model in pi first and then steps through its levels, because the level calls act on whichever
 * model is selected. The client is thus shared state, and its calls run strictly one after
 * another. A failed call or malformed reply ends the listing with an error rather than a partial
 * list.
 */
#include "packages/agentpi/model_list.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "packages/agentpi/config.h"
#include "packages/agentpi/engine.h"
#include "packages/agentpi/rpc_client.h"
#include "packages/base/make_dirs.h"
#include "packages/base/on_exit.h"

namespace pluvo::agentpi {
namespace {

// pi names at most six levels; a child that keeps answering new ones is cut off here.
constexpr int kMaxThinkingCycle = 16;
// pi's levels, lowest effort first: the order a model's own list keeps.
constexpr std::array<std::string_view, 6> kEffortOrder = {"off",    "minimal", "low",
                                                          "medium", "high",    "xhigh"};

// A missing member and one of another type both read as "", so a model with an odd field is still
// listed.
std::string TextMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns 0 for a missing or non-integer member; a float such as 32000.0 also counts as
// non-integer here.
int64_t IntegerMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

Result<std::vector<ModelCatalogEntry>> DecodeModels(std::string_view data) {
  // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object test
  // below. The order of the tests matters too: reply["models"] on a non-const object would insert
  // a null if the key were absent.
  nlohmann::json reply = nlohmann::json::parse(data, nullptr, false);
  if (!reply.is_object() || !reply.contains("models") || !reply["models"].is_array()) {
    return Error("invalid Pi model list");
  }
  std::vector<ModelCatalogEntry> out;
  for (const nlohmann::json& model : reply["models"]) {
    if (!model.is_object()) return Error("invalid Pi model list");
    ModelCatalogEntry entry;
    entry.model = TextMember(model, "id");
    entry.provider = TextMember(model, "provider");
    entry.display_name = TextMember(model, "name");
    entry.description = TextMember(model, "description");
    entry.api = TextMember(model, "api");
    if (auto input = model.find("input"); input != model.end() && input->is_array()) {
      for (const nlohmann::json& kind : *input) {
        if (kind.is_string()) entry.input.push_back(kind.get<std::string>());
      }
    }
    // Needs a real JSON true; a missing member, a string or a number leaves the model
    // non-reasoning, and ListModels then skips its levels.
    auto reasoning = model.find("reasoning");
    entry.reasoning = reasoning != model.end() && reasoning->is_boolean() && reasoning->get<bool>();
    entry.context_window = IntegerMember(model, "contextWindow");
    entry.max_tokens = IntegerMember(model, "maxTokens");
    out.push_back(std::move(entry));
  }
  return out;
}

// The levels of the model pi has selected. pi offers no list of them: each
// cycle_thinking_level step moves to the next level of the model's list and answers it (null
// for a model that does not reason), so the steps run until the level pi started from comes
// back, which also leaves pi's saved level where it was.
Result<std::vector<std::string>> ThinkingLevels(const Context& ctx, RPCClient& client) {
  PLUVO_ASSIGN_OR_RETURN(std::string state_data, client.Call(ctx, "get_state"));
  nlohmann::json state = nlohmann::json::parse(state_data, nullptr, false);
  // An unusable state leaves this empty. The loop then can't recognise its starting level and ends
  // on a repeated level, a null reply or the step limit.
  const std::string current = state.is_object() ? TextMember(state, "thinkingLevel") : "";
  std::vector<std::string> cycle;
  for (int step = 0; step < kMaxThinkingCycle; ++step) {
    PLUVO_ASSIGN_OR_RETURN(std::string data, client.Call(ctx, "cycle_thinking_level"));
    // An empty reply is read as null, meaning no levels; parsed as it stands it would be invalid
    // JSON and end in the error below.
    nlohmann::json reply = nlohmann::json::parse(data.empty() ? "null" : data, nullptr, false);
    if (reply.is_null()) break;
    if (!reply.is_object() || !reply.contains("level") || !reply["level"].is_string()) {
      return Error("invalid Pi thinking level");
    }
    std::string level = reply["level"].get<std::string>();
    // A repeat means the list has wrapped round, so it ends the walk without being stored twice.
    if (level.empty() || std::find(cycle.begin(), cycle.end(), level) != cycle.end()) break;
    cycle.push_back(level);
    if (level == current) break;
  }
  // The cycle began after the current level: it starts again at the lowest effort.
  auto rank = [](const std::string& level) {
    // A level missing from kEffortOrder ranks 6, behind the known ones, so it can't become the
    // start while a known level is present.
    auto it = std::find(kEffortOrder.begin(), kEffortOrder.end(), level);
    return static_cast<size_t>(it - kEffortOrder.begin());
  };
  auto lowest = std::min_element(cycle.begin(), cycle.end(),
                                 [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  if (lowest != cycle.end() && rank(*lowest) < kEffortOrder.size()) {
    // Rotation keeps pi's cyclic order, which sorting might not. Starting from "low", the steps
    // may answer medium, high, off, minimal, low; "off" ranks 0, so the result is off, minimal,
    // low, medium, high. With no known level the cycle stays as it was collected.
    std::rotate(cycle.begin(), lowest, cycle.end());
  }
  return cycle;
}

}  // namespace

Result<std::vector<ModelCatalogEntry>> ListModels(const Context& ctx,
                                                  const ModelListConfig& config) {
  if (Error err = MkdirAll(config.agent_directory, 0700)) return err;
  std::vector<std::string> args =
      IsolatedRPCArguments(config.extension_path, config.extension_paths, config.arguments);
  args.push_back("--no-session");
  args.push_back("--no-tools");

  std::vector<std::string> env = ManagedEnvironment(config.environment, config.agent_directory);
  env.push_back("QUORVEL_PI_POLICY=" + std::string(kModelListPolicy));
  env.push_back("QUORVEL_PI_MCP_SERVERS=[]");
  env.push_back("QUORVEL_PI_MCP_DISABLED=1");

  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<RPCClient> client,
                         RPCClient::Start(ctx, {.executable = config.executable,
                                                .arguments = std::move(args),
                                                .environment = std::move(env),
                                                .working_dir = config.working_dir,
                                                .stderr_fd = config.stderr_fd,
                                                .max_message_bytes = config.max_message_bytes}));
  // Registered right after the start so that the early returns below close the child too. The
  // lambda holds its own shared_ptr, which keeps the client alive until then, and a close error
  // doesn't replace the listing's result.
  OnExit guard([client] { client->Close().Ignore(); });

  PLUVO_TRY(CheckRuntimeReady(ctx, *client));
  PLUVO_ASSIGN_OR_RETURN(std::string data, client->Call(ctx, "get_available_models"));
  PLUVO_ASSIGN_OR_RETURN(std::vector<ModelCatalogEntry> entries, DecodeModels(data));
  for (size_t i = 0; i < entries.size(); ++i) {
    ModelCatalogEntry& entry = entries[i];
    entry.id = entry.provider + "/" + entry.model;
    entry.is_default = i == 0;
    if (!entry.reasoning) continue;
    nlohmann::json select = {{"provider", entry.provider}, {"modelId", entry.model}};
    // Must come before ThinkingLevels, which would otherwise walk the levels of the previously
    // selected model.
    PLUVO_TRY(client->Call(ctx, "set_model", select.dump()).error());
    PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> levels, ThinkingLevels(ctx, *client));
    for (std::string& level : levels) {
      entry.supported_reasoning_efforts.push_back({.reasoning_effort = std::move(level)});
    }
    if (!entry.supported_reasoning_efforts.empty()) {
      // The levels were rotated to begin at the lowest known effort, so the default is for
      // instance "off". A model that reported no level keeps an empty default.
      entry.default_reasoning_effort = entry.supported_reasoning_efforts.front().reasoning_effort;
    }
  }
  return entries;
}

}  // namespace pluvo::agentpi
