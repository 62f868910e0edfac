/*
 * Keeps prompt entries in one mutex-guarded map keyed by project id and entry id, with an empty
 * project id for the global scope. Both getters check the context first and then share Find, which
 * counts the lookup and returns a copy. A project lookup does not fall back to the global scope.
 */
#include "services/server/internal/service/generation/inputs/memory_prompt_library.h"

#include "packages/base/error.h"

namespace pluvo::service::generation::inputs {

const Error& ErrPromptEntryNotFound() {
  static const Error err = Sentinel("prompt entry not found", ErrorKind::kNotFound);
  return err;
}

void MemoryPromptLibrary::Put(PromptEntry entry) { PutForProject("", std::move(entry)); }

void MemoryPromptLibrary::PutForProject(std::string_view project_id, PromptEntry entry) {
  std::lock_guard lock(mu_);
  // The id is copied into the key, so the stored entry keeps its own; a repeated pair replaces the
  // earlier entry.
  std::pair<std::string, std::string> key{std::string(project_id), entry.id};
  entries_[std::move(key)] = std::move(entry);
}

Result<PromptEntry> MemoryPromptLibrary::Get(const Context& ctx, std::string_view entry_id) {
  PLUVO_TRY(ctx.Err());
  return Find("", entry_id);
}

Result<PromptEntry> MemoryPromptLibrary::GetForProject(const Context& ctx,
                                                       std::string_view project_id,
                                                       std::string_view entry_id) {
  PLUVO_TRY(ctx.Err());
  return Find(std::string(project_id), entry_id);
}

Result<PromptEntry> MemoryPromptLibrary::Find(const std::string& project_id,
                                              std::string_view entry_id) {
  std::lock_guard lock(mu_);
  // Counted before the search, so misses count too, while calls stopped by ctx.Err() do not.
  ++lookups_;
  auto it = entries_.find({project_id, std::string(entry_id)});
  if (it == entries_.end()) return ErrPromptEntryNotFound();
  return it->second;
}

int64_t MemoryPromptLibrary::Lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

}  // namespace pluvo::service::generation::inputs
