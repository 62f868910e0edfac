// Registry: the skills that prompt packs carry, as SKILL.md documents (a YAML front matter
// and a Markdown body). It stores nothing itself: every skill is a pack entry of kind
// "skill" read and written through the pack store, and the store's error kinds become the
// skill kinds below.
//
//   Registry skills = NewRegistry(packs);   // packs: a PromptPackService
//   Result<Skill> saved = skills.Save(ctx, "outline", markdown);
//   if (pluvo::Is(saved.error(), skill::ErrInvalidSkill())) ...   // 400
//
// Errors carry one of the kinds below, tested by identity; a message is the kind's text,
// ": " and a detail. The store's other errors pass through unchanged.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::service::skill {

const Error& ErrInvalidSkill();          // "invalid skill"
const Error& ErrSkillExists();           // "skill already exists"
const Error& ErrPackageSkillReadOnly();  // "package skill is read-only"
const Error& ErrSkillNotFound();         // "skill not found"

struct SkillMeta {
  std::string name;
  std::string title;
  std::string description;
  std::string source;  // "user" or "pack"
  bool overridden = false;
  std::string template_id;
  std::map<std::string, std::string> hint;
  std::string pack_id;
  std::string release_id;
  std::string source_package_id;
  std::string source_release_id;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &SkillMeta::name),
      json::Field("title", &SkillMeta::title, json::kOmitEmpty),
      json::Field("description", &SkillMeta::description),
      json::Field("source", &SkillMeta::source),
      json::Field("overridden", &SkillMeta::overridden, json::kOmitEmpty),
      json::Field("templateId", &SkillMeta::template_id, json::kOmitEmpty),
      json::Field("hint", &SkillMeta::hint, json::kOmitEmpty),
      json::Field("packId", &SkillMeta::pack_id, json::kOmitEmpty),
      json::Field("releaseId", &SkillMeta::release_id, json::kOmitEmpty),
      json::Field("sourcePackageId", &SkillMeta::source_package_id, json::kOmitEmpty),
      json::Field("sourceReleaseId", &SkillMeta::source_release_id, json::kOmitEmpty));
};

struct Skill : SkillMeta {
  std::string content;  // the body, normalised
  std::string raw;      // the whole SKILL.md text
};

// The kind "skill not found" with the skills that do exist: "skill not found: x (available:
// a, b)", or "skill not found: x" when there are none.
struct NotFoundError {
  std::string name;
  std::vector<SkillMeta> available;
};
// An error of the kind ErrSkillNotFound carrying the NotFoundError (As<NotFoundError>).
Error MakeNotFoundError(std::string name, std::vector<SkillMeta> available);

// What the registry needs of the pack service; the kind is always "skill".
class PackStore {
 public:
  virtual ~PackStore() = default;
  virtual Result<promptpacks::Entry> CreateEntry(const Context& ctx, std::string_view kind,
                                                 promptpacks::Entry entry) const = 0;
  virtual Error DeleteEntry(const Context& ctx, std::string_view kind,
                            std::string_view slug) const = 0;
  virtual Result<promptpacks::Entry> GetEntry(const Context& ctx, std::string_view kind,
                                              std::string_view slug) const = 0;
  virtual Error HideEntry(const Context& ctx, std::string_view kind,
                          std::string_view slug) const = 0;
  virtual Result<std::vector<promptpacks::Entry>> ListEntries(const Context& ctx,
                                                              std::string_view kind) const = 0;
  virtual Result<promptpacks::Entry> ResetEntry(const Context& ctx, std::string_view kind,
                                                std::string_view slug) const = 0;
  virtual Result<promptpacks::Entry> SaveEntry(const Context& ctx, std::string_view kind,
                                               std::string_view slug,
                                               promptpacks::Entry entry) const = 0;
};

// A store that can also read within a list of packs.
class ScopedPackStore : public PackStore {
 public:
  virtual Result<promptpacks::Entry> GetEntryForPackIDs(
      const Context& ctx, std::string_view kind, std::string_view slug,
      const std::vector<std::string>& pack_ids) const = 0;
  virtual Result<std::vector<promptpacks::Entry>> ListEntriesForPackIDs(
      const Context& ctx, std::string_view kind,
      const std::vector<std::string>& pack_ids) const = 0;
};

// The prompt-pack service as a scoped store.
std::shared_ptr<const ScopedPackStore> StoreOver(
    std::shared_ptr<const promptpacks::PromptPackService> packs);

class Registry {
 public:
  Registry() = default;
  explicit Registry(std::shared_ptr<const PackStore> store) : store_(std::move(store)) {}

  Result<std::vector<SkillMeta>> List(const Context& ctx) const;
  Result<std::vector<SkillMeta>> ListForPackIDs(const Context& ctx,
                                                const std::vector<std::string>& pack_ids) const;
  Result<Skill> Get(const Context& ctx, std::string_view name) const;
  Result<Skill> GetForPackIDs(const Context& ctx, const std::vector<std::string>& pack_ids,
                              std::string_view name) const;
  Result<Skill> GetRaw(const Context& ctx, std::string_view name) const;
  Result<Skill> Save(const Context& ctx, std::string_view name, std::string_view raw) const;
  Result<Skill> Create(const Context& ctx, std::string_view name, std::string_view raw) const;
  Result<Skill> CreateInPack(const Context& ctx, std::string_view name, std::string_view raw,
                             std::string_view pack_id) const;
  // A skill a pack provides is hidden; a user's own skill is removed.
  Error Delete(const Context& ctx, std::string_view name) const;
  Result<Skill> Reset(const Context& ctx, std::string_view name) const;

 private:
  std::shared_ptr<const PackStore> store_;
};

Registry NewRegistry(std::shared_ptr<const promptpacks::PromptPackService> packs);
Registry NewRegistryWithStore(std::shared_ptr<const PackStore> store);

// Validates a SKILL.md document saved under name; the result has source "user".
Result<Skill> ParseRaw(std::string_view name, std::string_view raw);

}  // namespace pluvo::service::skill
