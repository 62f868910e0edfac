// The record a catalog journal row carries: the links a task write or a selection commit
// decided for one project's asset catalog, and the task transition that came with them.
// The row is written in the transaction of that change and deleted once the catalog
// applied it.
//
//   GenerationCatalogMutation m{.id = op_id, .project_id = project, .links = links};
//   m.transition = GenerationCatalogTaskTransition{.task_id = id, .status = "completed",
//                                                  .completed = true};
//   std::string payload = json::Marshal(m);
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "services/server/internal/domain/catalog_link.h"

namespace pluvo::repository::generationstore {

struct GenerationCatalogTaskTransition {
  std::string task_id;
  std::string execution_id;
  std::string status;
  bool started = false;
  bool completed = false;
  bool terminal = false;

  bool operator==(const GenerationCatalogTaskTransition&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("taskId", &GenerationCatalogTaskTransition::task_id),
      json::Field("executionId", &GenerationCatalogTaskTransition::execution_id, json::kOmitEmpty),
      json::Field("status", &GenerationCatalogTaskTransition::status),
      json::Field("started", &GenerationCatalogTaskTransition::started, json::kOmitEmpty),
      json::Field("completed", &GenerationCatalogTaskTransition::completed, json::kOmitEmpty),
      json::Field("terminal", &GenerationCatalogTaskTransition::terminal, json::kOmitEmpty));
};

struct GenerationCatalogMutation {
  std::string id;
  std::string project_id;
  std::vector<domain::CatalogLink> links;
  std::optional<GenerationCatalogTaskTransition> transition;

  bool operator==(const GenerationCatalogMutation&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &GenerationCatalogMutation::id),
      json::Field("projectId", &GenerationCatalogMutation::project_id),
      json::Field("links", &GenerationCatalogMutation::links),
      json::Field("transition", &GenerationCatalogMutation::transition, json::kOmitEmpty));
};

}  // namespace pluvo::repository::generationstore
