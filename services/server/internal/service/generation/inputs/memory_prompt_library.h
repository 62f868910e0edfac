// An in-memory prompt library: entries of the global library and of project pack scopes,
// and a count of lookups, standing in where no prompt-pack store is wired.
//
//   auto library = std::make_shared<MemoryPromptLibrary>();
//   library->Put({.id = "e1", .name = "Ink", .prompt = "ink wash"});
//   library->PutForProject("p1", {.id = "e2", .prompt = "pack text"});
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "services/server/internal/service/generation/inputs/prompt_source.h"

namespace pluvo::service::generation::inputs {

// "prompt entry not found".
const Error& ErrPromptEntryNotFound();

class MemoryPromptLibrary : public ProjectPromptSource {
 public:
  void Put(PromptEntry entry);
  void PutForProject(std::string_view project_id, PromptEntry entry);

  Result<PromptEntry> Get(const Context& ctx, std::string_view entry_id) override;
  Result<PromptEntry> GetForProject(const Context& ctx, std::string_view project_id,
                                    std::string_view entry_id) override;

  // Lookups answered so far, found or not.
  int64_t Lookups() const;

 private:
  Result<PromptEntry> Find(const std::string& project_id, std::string_view entry_id);

  mutable std::mutex mu_;
  // (project id or "", entry id) -> entry
  std::map<std::pair<std::string, std::string>, PromptEntry> entries_;
  int64_t lookups_ = 0;
};

}  // namespace pluvo::service::generation::inputs
