// The changes the task manager and the task threads make to a stored task, each applied to
// the record read by one read-change-write. Internal to the task manager.
#pragma once

#include "packages/base/error.h"
#include "packages/generationengine/records.h"
#include "packages/generationengine/tasks/task.h"

namespace pluvo::generationengine::tasks::internal {

// A cancelled task that never reached the remote side.
void NeverSubmitted(Task& task);
// The slot was granted and the input restored; only a queued task moves on.
void StartSubmitting(Task& task);
// The saved input could not be restored; a changed model fails the task.
void QueueUnavailable(Task& task, bool model_changed);
void Submitted(Task& task, const TaskHandle& handle);
void SubmissionFailed(Task& task, const Error& err);
void RemoteCancelAnswered(Task& task, const Error& err, bool canceled);
void ApplyUpdate(Task& task, const Result<TaskUpdate>& update);
// plugin_registered: whether the task's plug-in is in the registry now.
void CancelRequested(Task& task, bool plugin_registered);
// Whether an operator may release the task's held slot.
bool QualifiesForRelease(const Task& task, bool plugin_registered);
void ReleasedByOperator(Task& task);

}  // namespace pluvo::generationengine::tasks::internal
