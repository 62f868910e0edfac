// The filter of a task listing for clients: a batch, a project, a conversation (within a
// scope) or a kind's default conversation, first rule that applies, then a page.
//
//   auto page = coordinator.ListGenerationTasks({.kind = "image", .limit = 20});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::execution {

struct GenerationTaskListQuery {
  std::string batch_id;
  std::string conversation_id;
  std::string kind;
  std::string project_id;
  std::string scope_id;
  int64_t limit = 0;  // 0 or less: every matching task
  int64_t offset = 0;
};

// One task as a client sees it, whether it exists, and an error that may come with it (a
// cancel whose remote half failed still answers the locally cancelled task).
struct ClientTaskAnswer {
  tasks::GenerationTaskRecord task;
  bool found = false;
  Error err;
};

// The tasks left after a delete, in client view, and whether the task was deleted.
struct ClientTaskDeletion {
  std::vector<tasks::GenerationTaskRecord> tasks;
  bool deleted = false;
  Error err;
};

// The pending-generation worker projects at most this many tasks at once.
inline constexpr size_t kPendingProjectionWidth = 5;

// Starts a projection's thread; tests stand in one that fails the way the system can.
using ProjectionThreadStarter = std::function<std::jthread(std::function<void()>)>;

// Runs project(id) for each pending task, at most kPendingProjectionWidth at once, and stops
// starting new ones once ctx is done; returns when all have ended. A projection whose thread
// cannot be started runs on the calling thread instead: a shortage of threads slows the poll
// down rather than ending the process.
void ProjectPendingTasks(const Context& ctx,
                         const std::vector<tasks::GenerationTaskRecord>& pending,
                         const std::function<void(const std::string& task_id)>& project,
                         const ProjectionThreadStarter& start_thread = {});

}  // namespace pluvo::service::generation::execution
