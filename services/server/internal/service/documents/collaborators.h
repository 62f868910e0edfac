// The collaborators other subsystems install into the document service while the
// workspace is composed: the generated-asset counter of the generation tasks and the
// asset catalog bindings. Their operations arrive with those subsystems; until then the
// service only keeps what it was given.
//
//   docs->SetGeneratedAssetCounter(tasks);            // tasks implements the counter
//   docs->SetCatalogBindings(resolver, localizer);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/catalog_record.h"

namespace pluvo::service::documents {

// Assets of one kind produced by a project's finished generation tasks, per section.
struct GeneratedAssetCount {
  std::string document_id;
  std::string section_id;
  int64_t count = 0;
};

class GeneratedAssetCounter {
 public:
  virtual ~GeneratedAssetCounter() = default;
  [[nodiscard]] virtual Result<std::vector<GeneratedAssetCount>> CountGeneratedAssetsBySection(
      const Context& ctx, std::string_view project_id, std::string_view asset_kind) const = 0;
};

// Opens a project's asset catalog.
class CatalogScopeResolver {
 public:
  virtual ~CatalogScopeResolver() = default;
};

// A generated result a section takes: a slot of a generation task, or an asset by id
// (the asset id wins when both are given).
struct ArtifactSelection {
  std::string task_id;
  int64_t slot_index = 0;
  std::string asset_id;
};

// Moves a generation artifact into the asset library.
class ArtifactLocalizer {
 public:
  virtual ~ArtifactLocalizer() = default;
  // Makes the selected asset usable by the project and answers its library record;
  // an unknown task, a task of another project or a slot outside its assets is
  // domain::ErrCatalogRecordNotFound.
  [[nodiscard]] virtual Result<domain::CatalogRecord> LocalizeArtifact(
      const Context& ctx, std::string_view project_id,
      const ArtifactSelection& selection) const = 0;
};

}  // namespace pluvo::service::documents
