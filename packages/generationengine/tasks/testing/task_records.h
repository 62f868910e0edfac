// Valid task records for tests: a queued task with its saved input and matching hash, and
// the same task moved on to other states.
#pragma once

#include <string>

#include "packages/base/json.h"
#include "packages/generationengine/tasks/task.h"

namespace pluvo::generationengine::tasks::testing {

inline Request SavedRequest(const std::string& route_id = "vid") {
  Request request;
  request.kind = "video";
  request.route_id = route_id;
  request.prompt = "a boat";
  return request;
}

inline Task QueuedTask(const std::string& id, uint64_t order, const std::string& route_id = "vid") {
  Task task;
  task.version = kTaskVersion;
  task.id = id;
  task.revision = 1;
  task.attempt_id = id;
  task.ref.plugin_id = "p";
  task.ref.route_id = route_id;
  task.ref.provider = "prov";
  task.ref.kind = "video";
  task.ref.state_version = 1;
  task.status = std::string(kStatusQueued);
  task.queue.plugin_id = "p";
  task.queue_order = order;
  task.pending = runtime::PendingSubmission{.request = SavedRequest(route_id),
                                            .fingerprint = std::string(64, 'f')};
  task.request_hash = RequestHash(json::MarshalChecked(task.pending->request).value());
  return task;
}

// The queued task after its submission reached the remote side.
inline Task RunningTask(const std::string& id, uint64_t order) {
  Task task = QueuedTask(id, order);
  task.pending.reset();
  task.status = std::string(kStatusRunning);
  task.slot_held = true;
  task.ref.provider_task_id = "remote-" + id;
  return task;
}

}  // namespace pluvo::generationengine::tasks::testing
