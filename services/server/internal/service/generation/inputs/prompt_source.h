// Where prompt-library texts come from: a prompt source answers entries by id, and a source
// that knows project pack scopes also answers them within one project's packs.
//
//   class Library : public ProjectPromptSource { ... };
//   PLUVO_ASSIGN_OR_RETURN(PromptEntry entry, library.GetForProject(ctx, "p1", "entry-1"));
#pragma once

#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::service::generation::inputs {

// One prompt-library entry; the source ids name the pack release it came from, if any.
struct PromptEntry {
  std::string id;
  std::string name;
  std::string prompt;
  std::string source_package_id;
  std::string source_release_id;
};

class PromptSource {
 public:
  virtual ~PromptSource() = default;
  // The entry of the global library.
  virtual Result<PromptEntry> Get(const Context& ctx, std::string_view entry_id) = 0;
};

// A source that can also look an entry up within a project's prompt-pack scope.
class ProjectPromptSource : public PromptSource {
 public:
  virtual Result<PromptEntry> GetForProject(const Context& ctx, std::string_view project_id,
                                            std::string_view entry_id) = 0;
};

}  // namespace pluvo::service::generation::inputs
