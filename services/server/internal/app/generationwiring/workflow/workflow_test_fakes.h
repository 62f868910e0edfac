// In-memory stand-ins for the services the flow adapters call, recording what they were
// asked, for the adapters' tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/server/internal/app/generationwiring/workflow/generation_ports.h"

namespace pluvo::app::generationwiring::workflow::testing {

// Answers from plain fields that a test sets beforehand. The interface methods are const, so the
// vectors that record the calls have to be mutable.
class FakeGenerationService : public WorkflowGenerationService {
 public:
  std::pair<domain::generationrecords::GenerationPreferenceRecord, bool> ProjectPreferences(
      const Context&, std::string_view project_id) const override {
    preference_reads.emplace_back(project_id);
    return {preferences, preferences_found};
  }

  // Like the generation service, a created conversation becomes known to the task store.
  Result<domain::generationrecords::GenerationConversationRecord> CreateGenerationConversation(
      const Context&, const domain::generationrecords::CreateGenerationConversationRequest& request)
      const override {
    // Recorded before the error check, so a test can still inspect a request that was refused.
    created_conversations.push_back(request);
    // A default Error tests false, so creation fails only after a test has set this field.
    if (conversation_error) return conversation_error;
    // A refused create returns before this line, so its id stays unknown to the task store.
    if (known_conversations != nullptr) known_conversations->push_back(request.id);
    return domain::generationrecords::GenerationConversationRecord{.id = request.id,
                                                                   .scope_id = request.scope_id,
                                                                   .kind = request.kind,
                                                                   .title = request.title};
  }

  Result<domain::generationrecords::GenerationMessageResponse> CreateGenerationMessage(
      const Context&,
      const domain::generationrecords::GenerationMessageRequest& request) const override {
    messages.push_back(request);
    if (message_error) return message_error;
    // The request is already in messages, so the first id is "task-1". Refused messages count too:
    // if the first is refused, the next accepted one gets "task-2".
    return domain::generationrecords::GenerationMessageResponse{
        .id = "task-" + std::to_string(messages.size()), .status = "queued"};
  }

  domain::generationrecords::GenerationPreferenceRecord preferences;
  bool preferences_found = false;
  Error conversation_error;
  Error message_error;
  // Not owned, and may be null to skip the registration. A test points it at a FakeTaskStore's
  // conversations, which must then outlive the calls made here.
  std::vector<std::string>* known_conversations = nullptr;

  mutable std::vector<std::string> preference_reads;
  mutable std::vector<domain::generationrecords::CreateGenerationConversationRequest>
      created_conversations;
  mutable std::vector<domain::generationrecords::GenerationMessageRequest> messages;
};

// Tasks and conversations are independent: a task found here does not make its conversation known.
class FakeTaskStore : public WorkflowTaskStore {
 public:
  Result<std::optional<domain::generationrecords::GenerationTaskRecord>> GetTask(
      std::string_view task_id) const override {
    if (read_error) return read_error;
    auto it = tasks.find(std::string(task_id));
    // An unknown task is a successful result holding nothing, which callers can tell apart from a
    // failed read.
    if (it == tasks.end()) return std::optional<domain::generationrecords::GenerationTaskRecord>();
    return std::optional(it->second);
  }

  Result<bool> HasConversation(const Context&, std::string_view id) const override {
    if (conversation_error) return conversation_error;
    // A linear search by exact id; duplicates pushed by repeated creates do no harm.
    for (const std::string& known : conversations) {
      if (known == id) return true;
    }
    return false;
  }

  std::map<std::string, domain::generationrecords::GenerationTaskRecord> tasks;
  std::vector<std::string> conversations;
  // Two separate errors, so a test can fail the task read while the conversation check still
  // works, or the reverse.
  Error read_error;
  Error conversation_error;
};

class FakeProjects : public WorkflowProjects {
 public:
  Result<std::string> ProjectName(const Context&, std::string_view id) const override {
    // Recorded before the lookup, so names that are not found are counted as well.
    reads.emplace_back(id);
    auto it = names.find(std::string(id));
    // The result type has no empty form here, so a missing project is an error, unlike a missing
    // task or asset.
    if (it == names.end()) return Error("record not found", ErrorKind::kNotFound);
    return it->second;
  }

  std::map<std::string, std::string> names;
  mutable std::vector<std::string> reads;
};

// Looks up by asset id alone; whether the asset's project_id fits the caller's project is left to
// the caller.
class FakeMediaAssets : public WorkflowMediaAssets {
 public:
  Result<std::optional<FlowLibraryAsset>> Get(std::string_view id) const override {
    if (read_error) return read_error;
    auto it = assets.find(std::string(id));
    if (it == assets.end()) return std::optional<FlowLibraryAsset>();
    return std::optional(it->second);
  }

  std::map<std::string, FlowLibraryAsset> assets;
  Error read_error;
};

class FakeProjectAssets : public WorkflowProjectAssets {
 public:
  Result<std::optional<FlowProjectAsset>> Get(const Context&, std::string_view project_id,
                                              std::string_view id) const override {
    if (read_error) return read_error;
    // Project "p1" and asset "a1" give the key "p1/a1", so the same asset asked for under "p2" is
    // not found.
    auto it = assets.find(std::string(project_id) + "/" + std::string(id));
    if (it == assets.end()) return std::optional<FlowProjectAsset>();
    return std::optional(it->second);
  }

  // Keyed "<project id>/<asset id>", the pair the store is asked for.
  std::map<std::string, FlowProjectAsset> assets;
  Error read_error;
};

}  // namespace pluvo::app::generationwiring::workflow::testing
