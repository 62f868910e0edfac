// GenerationTaskWriteState: the snapshot a task writer decides on, the stored task row with
// its child rows and the stored conversation. A guarded write applies only while the stored
// task still equals the snapshot.
//
//   PLUVO_ASSIGN_OR_RETURN(GenerationTaskWriteState state,
//                          repo.ReadGenerationTaskWriteState(ctx, task_id, conversation_id));
//   auto [task, exists] = state.Model();   // a copy the caller may change
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "services/server/internal/repository/generationstore/models.h"

namespace pluvo::repository::generationstore {

class GenerationTaskWriteState {
 public:
  GenerationTaskWriteState() = default;
  GenerationTaskWriteState(std::string id, std::optional<GenerationTaskModel> task,
                           std::string conversation_id,
                           std::optional<GenerationConversationModel> conversation)
      : id_(std::move(id)),
        task_(std::move(task)),
        conversation_id_(std::move(conversation_id)),
        conversation_(std::move(conversation)) {}

  const std::string& id() const { return id_; }
  // The stored task with references, slots and tombstones in index order; absent when no
  // visible row exists.
  const std::optional<GenerationTaskModel>& task() const { return task_; }
  const std::string& conversation_id() const { return conversation_id_; }
  const std::optional<GenerationConversationModel>& conversation() const { return conversation_; }

  bool Exists() const { return task_.has_value(); }
  // The task's project id, cleaned; empty without a task.
  std::string ProjectID() const;
  std::string Status() const { return task_ ? task_->status : ""; }
  std::string ParamsJSON() const { return task_ ? task_->params_json : "{}"; }
  std::string ExecutionID() const { return task_ ? task_->execution_id : ""; }
  // A copy of the task the caller may change, and whether there is one (an empty row when
  // not).
  std::pair<GenerationTaskModel, bool> Model() const {
    if (!task_) return {GenerationTaskModel{}, false};
    return {*task_, true};
  }

 private:
  std::string id_;
  std::optional<GenerationTaskModel> task_;
  std::string conversation_id_;
  std::optional<GenerationConversationModel> conversation_;
};

}  // namespace pluvo::repository::generationstore
