// PromptLibrary: the prompts of the prompt packs as a flat list of presets, each with an id
// (the entry's slug), a name, a category, a type and the prompt text. It keeps nothing of
// its own: reads go to the packs in effect (a project's scope, or every enabled pack), and
// writes become entries and categories of the local pack the caller names.
//
//   Service library(packs, Error(), scopes);
//   PLUVO_ASSIGN_OR_RETURN(PromptEntry entry, library.GetForProject(ctx, "p1", "intro"));
//   if (pluvo::Is(err, promptlibrary::ErrPromptNotFound())) ...   // 404
//
// Errors carry one of the fixed kinds below, tested by identity; a message is the kind's
// text, ": " and a detail. Errors of the scope and the pack service pass through.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/service/generation/inputs/prompt_source.h"
#include "services/server/internal/service/projectpackscope/scope.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::service::promptlibrary {

const Error& ErrInvalidPrompt();          // "invalid prompt entry"
const Error& ErrInvalidCategory();        // "invalid prompt category"
const Error& ErrPromptNotFound();         // "prompt entry not found"
const Error& ErrPromptExists();           // "prompt entry already exists"
const Error& ErrCategoryExists();         // "prompt category already exists"
const Error& ErrPackagePromptReadOnly();  // "package prompt entry cannot be deleted"

// The category of a prompt that names none.
inline constexpr std::string_view kDefaultCategory = "extra";

struct PromptEntry {
  std::string id;  // the slug of the pack entry
  std::string name;
  std::string category;
  std::string type;  // "image", "video" or empty
  std::string prompt;
  std::string pack_id;
  std::string release_id;
  std::string source_package_id;
  std::string source_release_id;
  std::string source;  // "user" or "pack"
  bool builtin = false;
  bool overridden = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &PromptEntry::id), json::Field("name", &PromptEntry::name),
      json::Field("category", &PromptEntry::category),
      json::Field("type", &PromptEntry::type, json::kOmitEmpty),
      json::Field("prompt", &PromptEntry::prompt),
      json::Field("packId", &PromptEntry::pack_id, json::kOmitEmpty),
      json::Field("releaseId", &PromptEntry::release_id, json::kOmitEmpty),
      json::Field("sourcePackageId", &PromptEntry::source_package_id, json::kOmitEmpty),
      json::Field("sourceReleaseId", &PromptEntry::source_release_id, json::kOmitEmpty),
      json::Field("source", &PromptEntry::source),
      json::Field("builtin", &PromptEntry::builtin, json::kOmitEmpty),
      json::Field("overridden", &PromptEntry::overridden, json::kOmitEmpty));
};

// A listing row: the entry without its text and release fields.
struct PromptEntryIndex {
  std::string id;
  std::string name;
  std::string category;
  std::string type;
  std::string pack_id;
  std::string source;
  bool builtin = false;
  bool overridden = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &PromptEntryIndex::id), json::Field("name", &PromptEntryIndex::name),
      json::Field("category", &PromptEntryIndex::category),
      json::Field("type", &PromptEntryIndex::type, json::kOmitEmpty),
      json::Field("packId", &PromptEntryIndex::pack_id, json::kOmitEmpty),
      json::Field("source", &PromptEntryIndex::source),
      json::Field("builtin", &PromptEntryIndex::builtin, json::kOmitEmpty),
      json::Field("overridden", &PromptEntryIndex::overridden, json::kOmitEmpty));
};

struct PromptCategory {
  std::string id;
  std::string label;
  std::string pack_id;
  std::string source;
  bool builtin = false;
  std::string created_at;  // never filled; kept for the clients' shape
  std::string updated_at;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &PromptCategory::id), json::Field("label", &PromptCategory::label),
      json::Field("packId", &PromptCategory::pack_id, json::kOmitEmpty),
      json::Field("source", &PromptCategory::source),
      json::Field("builtin", &PromptCategory::builtin, json::kOmitEmpty),
      json::Field("createdAt", &PromptCategory::created_at, json::kOmitEmpty),
      json::Field("updatedAt", &PromptCategory::updated_at, json::kOmitEmpty));
};

// Empty members match anything.
struct Filter {
  std::string category;
  std::string type;
};

class Service {
 public:
  // A non-empty init_error, or no store, makes every operation fail. The scope resolver
  // may be absent: project reads then see every enabled pack.
  Service(std::shared_ptr<const promptpacks::PromptPackService> store, Error init_error,
          std::shared_ptr<const projectpackscope::Resolver> scopes);

  // Sorted by category rank (style, extra, others), category, type rank (image, video,
  // none), builtin first, name and id.
  Result<std::vector<PromptEntry>> List(const Context& ctx, const Filter& filter) const;
  Result<std::vector<PromptEntry>> ListForProject(const Context& ctx, std::string_view project_id,
                                                  const Filter& filter) const;
  Result<std::vector<PromptEntryIndex>> ListBrowsable(const Context& ctx,
                                                      const Filter& filter) const;
  Result<std::vector<PromptEntryIndex>> ListBrowsableForProject(const Context& ctx,
                                                                std::string_view project_id,
                                                                const Filter& filter) const;
  Result<std::vector<PromptCategory>> ListCategories(const Context& ctx) const;
  Result<std::vector<PromptCategory>> ListCategoriesForProject(const Context& ctx,
                                                               std::string_view project_id) const;
  Result<PromptEntry> Get(const Context& ctx, std::string_view id) const;
  Result<PromptEntry> GetForProject(const Context& ctx, std::string_view project_id,
                                    std::string_view id) const;
  Result<PromptEntry> GetBrowsable(const Context& ctx, std::string_view id) const;
  Result<PromptEntry> GetBrowsableForProject(const Context& ctx, std::string_view project_id,
                                             std::string_view id) const;

  Result<PromptCategory> CreateCategory(const Context& ctx, const PromptCategory& category) const;
  // The entry's category is created in its pack first when the pack lacks it.
  Result<PromptEntry> Create(const Context& ctx, const PromptEntry& entry) const;
  Result<PromptEntry> Update(const Context& ctx, std::string_view id,
                             const PromptEntry& entry) const;
  Result<PromptEntry> Reset(const Context& ctx, std::string_view id) const;
  // Deletes a plain user prompt and hides any other in its local pack.
  Error Delete(const Context& ctx, std::string_view id) const;

 private:
  Error Ready() const;
  // The packs in effect for the trimmed project id; absent for every enabled pack.
  Result<std::optional<std::vector<std::string>>> ScopedPackIDs(const Context& ctx,
                                                                std::string_view project_id) const;
  Error EnsureUserCategory(const Context& ctx, std::string_view pack_id,
                           std::string_view category_id) const;

  std::shared_ptr<const promptpacks::PromptPackService> store_;
  Error init_error_;
  std::shared_ptr<const projectpackscope::Resolver> scopes_;
};

// The library as generation's prompt source.
std::shared_ptr<generation::inputs::ProjectPromptSource> NewPromptSource(
    std::shared_ptr<const Service> library);

}  // namespace pluvo::service::promptlibrary
