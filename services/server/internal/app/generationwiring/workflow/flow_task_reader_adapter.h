// What a flow stage sees of a generation task: whether it completed or failed, its error
// text and the assets of the task's kind that have a URL, in the task's order.
//
//   FlowTaskReaderAdapter reader(task_store);
//   PLUVO_ASSIGN_OR_RETURN(auto read, reader.FlowTaskSnapshot("task-1"));  // (snapshot, found)
#pragma once

#include <memory>

#include "services/server/internal/app/generationwiring/workflow/generation_ports.h"
#include "services/server/internal/service/workflow/flow_interfaces.h"

namespace pluvo::app::generationwiring::workflow {

using service::workflow::FlowRunCandidate;
using service::workflow::FlowTaskReader;
using service::workflow::FlowTaskSnapshot;

class FlowTaskReaderAdapter : public FlowTaskReader {
 public:
  explicit FlowTaskReaderAdapter(std::shared_ptr<const WorkflowTaskStore> tasks)
      : tasks_(std::move(tasks)) {}

  // The store's error unchanged; an unknown task is an empty snapshot, not found.
  [[nodiscard]] Result<std::pair<service::workflow::FlowTaskSnapshot, bool>> FlowTaskSnapshot(
      std::string_view task_id) const override;

 private:
  std::shared_ptr<const WorkflowTaskStore> tasks_;
};

}  // namespace pluvo::app::generationwiring::workflow
