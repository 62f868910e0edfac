// AgentRunRequest: everything one agent run starts from, built once per run by the agent
// application and kept in the run's plan, from which the engines, the context builder and
// the capability resolver read it.
//
//   agentcontracts::AgentRunRequest request{.session_id = "s1", .run_id = "run-1",
//                                      .prompt = "写一个开场"};
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/server/internal/service/agentcontracts/message_request.h"

namespace pluvo::service::agentcontracts {

// A workspace item authorised for one run. The release function, when set, frees what
// the run held for it; whoever holds the list calls it once.
struct AgentResource {
  std::string id;
  std::string kind;
  std::string name;
  std::string path;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::string sha256;
  std::string document_id;
  std::string section_id;
  int64_t version = 0;
  std::function<void()> release;
};

// The engine binding of a session, as the run starts from it and as the session index keeps
// it. A stored binding is present only with engine id, engine session id and instruction
// digest; the configuration id is never stored.
struct AgentEngineBindingState {
  std::string configuration_id;
  std::string engine_id;
  std::string session_id;
  std::string instruction_digest;
  std::string runtime_route;

  bool operator==(const AgentEngineBindingState&) const = default;
};

struct AgentRunRequest {
  std::string owner_account_id;
  std::string message_id;
  std::vector<AgentResource> resources;
  std::string session_id;
  std::string run_id;
  std::optional<AgentEngineBindingState> engine_binding;
  std::string history_bootstrap;
  std::string history_bootstrap_path;
  std::string history_bootstrap_digest;
  bool allow_missing_history = false;
  std::string runtime_route;
  std::string project_id;
  std::string prompt;
  std::string agent_tag;
  std::string anchor_text;
  std::optional<AgentDocumentContext> document;
  std::vector<AgentDocumentContext> documents;
  std::vector<AgentAttachment> attachments;
  std::vector<AgentReference> references;
  std::vector<AgentPromptPackEntryReference> prompt_pack_entries;
  std::optional<AgentDocumentTarget> target;
  std::string selection_text;
  std::string workspace_dir;
  std::string project_dir;
  std::string working_dir;
  std::string bridge_url;
  std::string bridge_token;  // a secret: never logged
  std::string document_mcp_config_path;
  AgentRuntimeConfigSelection model;
  AgentRuntimeConfigSelection reasoning;
  AgentRuntimeConfigSelection permission;
};

}  // namespace pluvo::service::agentcontracts
