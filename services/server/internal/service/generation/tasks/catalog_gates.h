// Catalog gates: named gates that admit one holder each, so that changes of one project's
// asset-catalog links (and of one task or selection) never interleave. A caller takes all
// the gates it needs in one Acquire, which sorts the keys, so callers needing several
// gates cannot deadlock each other. Task events that a journal replay makes while a gate
// is held wait on the gate and come back from the release, to be published once every
// gate and lock is let go.
//
//   PLUVO_ASSIGN_OR_RETURN(auto release, gates.Acquire(ctx, {CatalogScopeKey(p), TaskKey(t)}));
//   ... replay, write ...
//   std::vector<GenerationCatalogEvent> events = release();
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/generationstore/catalog_mutation.h"
#include "services/server/internal/service/generation/tasks/generation_records.h"

namespace pluvo::service::generation::tasks {

// A task event a replay made: the task as read then and the transition that named it.
struct GenerationCatalogEvent {
  GenerationTaskRecord task;
  repository::generationstore::GenerationCatalogTaskTransition transition;
};

// Lets go of the gates, last taken first, and hands back the events queued on them.
using CatalogGateRelease = std::function<std::vector<GenerationCatalogEvent>()>;

// "scope:" and the cleaned project id ("scope:" alone for no project).
[[nodiscard]] std::string CatalogScopeKey(std::string_view project_id);
[[nodiscard]] std::vector<std::string> CatalogScopeKeys(const std::vector<std::string>& ids);
[[nodiscard]] std::string CatalogTaskKey(std::string_view task_id);
[[nodiscard]] std::string CatalogSelectionKey(std::string_view selection_id);

class GenerationCatalogCoordinator {
 public:
  // Sorted by bytes, repeats taken once. On a failure the gates already taken are let go.
  [[nodiscard]] Result<CatalogGateRelease> Acquire(const Context& ctx,
                                                   std::vector<std::string> keys);
  // Waits until the gate is free or ctx ends; a waiter that gives up leaves no gate behind.
  [[nodiscard]] Result<CatalogGateRelease> AcquireOne(const Context& ctx, const std::string& key);
  // Queues an event on the project's scope gate, which the caller holds.
  void Enqueue(std::string_view project_id, GenerationCatalogEvent event);
  // Gates that have a holder or a waiter.
  size_t GateCount() const;
  // Callers that hold or wait for the gate of key.
  int Users(const std::string& key) const;

 private:
  struct Gate {
    bool held = false;
    int users = 0;
    std::vector<GenerationCatalogEvent> events;
    std::condition_variable cv;
  };
  void LeaveLocked(const std::string& key, const std::shared_ptr<Gate>& gate);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Gate>> scopes_;
};

}  // namespace pluvo::service::generation::tasks
