// The collaborator another subsystem installs into the document service once it starts:
// the generated-asset counter of the generation tasks, which the resource listing reads.
//
//   docs->SetGeneratedAssetCounter(tasks);            // tasks implements the counter
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"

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

}  // namespace pluvo::service::documents
