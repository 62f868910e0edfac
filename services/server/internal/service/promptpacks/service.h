// PromptPackService: every prompt pack of the workspace, over the pack repository. Each
// operation reads fresh rows; linked entries are resolved in memory against all entry rows,
// and hidden entries are left out of every listing and count.
//
//   auto packs = std::make_shared<PromptPackService>(repos.packs, open_error, packs_dir);
//   PLUVO_ASSIGN_OR_RETURN(PackContents contents, packs->GetPackContents(ctx, "acme"));
//   if (pluvo::Is(err, promptpacks::ErrPackNotFound())) ...   // 404
//
// Errors carry one of the fixed kinds below, tested by identity; a message is the kind's
// text, ": " and a detail. Repository errors pass through unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/repository/packs/repositories.h"

namespace pluvo::service::promptpacks {

const Error& ErrInvalidPack();             // "invalid prompt pack"
const Error& ErrUnsupportedPackVersion();  // "unsupported prompt pack version"
const Error& ErrPackNotFound();            // "prompt pack not found"
const Error& ErrPackExists();              // "prompt pack already exists"
const Error& ErrPackReadOnly();            // "prompt pack is read-only"
const Error& ErrRevisionConflict();        // "prompt pack content revision conflict"
const Error& ErrEntryNotFound();           // "prompt pack entry not found"
const Error& ErrEntryExists();             // "prompt pack entry already exists"
const Error& ErrCategoryNotFound();        // "prompt pack category not found"
const Error& ErrCategoryExists();          // "prompt pack category already exists"

inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceImported = "imported";
inline constexpr std::string_view kSourceUser = "user";
inline constexpr std::string_view kSourcePack = "pack";

struct Pack {
  std::string id;
  std::string name;
  std::string version;
  std::string release_id;
  std::string author;
  std::string description;
  std::string source;
  std::string origin;
  bool enabled = false;
  std::string created_at;  // RFC 3339 UTC, empty when unset
  std::string updated_at;
  int64_t skill_count = 0;
  int64_t prompt_count = 0;
  int64_t flow_count = 0;
};

struct Entry {
  std::string id;
  std::string pack_id;
  std::string release_id;
  std::string source_package_id;
  std::string source_release_id;
  std::string kind;
  std::string slug;
  std::string name;
  std::string title;
  std::string description;
  std::string body;
  nlohmann::json metadata;  // an object, or null for none
  std::string source;
  std::string overridden_from;
  bool linked = false;
  std::string reference_entry_id;
  std::string reference_pack_id;
  std::string reference_slug;
  std::string reference_source;
  bool reference_editable = false;
  bool reference_missing = false;
};

struct Category {
  std::string id;
  std::string pack_id;
  std::string label;
  int64_t order = 0;
  std::string source;
  bool builtin = false;
};

struct EntryReference {
  std::string pack_id;
  std::string kind;
  std::string slug;
};

struct PackContents {
  Pack pack;
  std::vector<Entry> entries;
  std::vector<Category> categories;
  std::string revision;
};

// One kind and slug offered by more than one pack of a scope.
struct EntryConflict {
  std::string kind;
  std::string slug;
  std::vector<std::string> pack_ids;  // in scope order
  std::string winner_pack_id;         // the last of pack_ids
  bool operator==(const EntryConflict&) const = default;
};

class PromptPackService {
 public:
  // Only stores the three values. A non-empty init_error, or no repository, makes every
  // operation fail for the life of the service.
  PromptPackService(std::shared_ptr<repository::packs::PackRepository> repository, Error init_error,
                    std::string_view pack_files_dir);

  const std::string& pack_files_dir() const { return pack_files_dir_; }

  // All packs by id, with the counts of their visible entries per kind.
  Result<std::vector<Pack>> ListPacks(const Context& ctx) const;
  Result<Pack> GetPack(const Context& ctx, std::string_view pack_id) const;
  // The pack's visible entries (links resolved) by kind and slug, its categories by order
  // and id, and the content revision of both.
  Result<PackContents> GetPackContents(const Context& ctx, std::string_view pack_id) const;

  // The entry in effect per slug across enabled packs: user over pack, then the greater
  // pack id; linked copies are left out.
  Result<std::vector<Entry>> ListEntries(const Context& ctx, std::string_view kind) const;
  Result<Entry> GetEntry(const Context& ctx, std::string_view kind, std::string_view slug) const;
  // The entry in effect per slug across the given packs, enabled or not: the last pack
  // that offers a slug wins.
  Result<std::vector<Entry>> ListEntriesForPackIDs(const Context& ctx, std::string_view kind,
                                                   const std::vector<std::string>& pack_ids) const;
  Result<Entry> GetEntryForPackIDs(const Context& ctx, std::string_view kind, std::string_view slug,
                                   const std::vector<std::string>& pack_ids) const;
  Result<std::vector<EntryConflict>> ListEntryConflictsForPackIDs(
      const Context& ctx, const std::vector<std::string>& pack_ids) const;

 private:
  Error EnsureReady(const Context& ctx) const;
  Result<Entry> GetPackEntry(std::string_view pack_id, std::string_view entry_id) const;

  std::shared_ptr<repository::packs::PackRepository> repository_;
  Error init_error_;
  std::string pack_files_dir_;
};

// Shared rules of the pack operations.
namespace internal {

int SourceRank(std::string_view source);
std::string NormalizePackSource(std::string_view source);
std::string NormalizeEntrySource(std::string_view source);
std::string NormalizeBody(std::string_view body);
// Compact JSON with sorted keys; "{}" for no or an empty object.
std::string MustJSON(const nlohmann::json& metadata);
nlohmann::json MetadataFromJSON(std::string_view text);
std::string MetadataText(const nlohmann::json& metadata, std::string_view key);
bool IsHidden(const nlohmann::json& metadata);

Pack PackFromModel(const repository::packs::PackModel& row);
Entry EntryFromModel(const repository::packs::PackEntryModel& row);
repository::packs::PackEntryModel EntryModelFromEntry(const Entry& entry);
Category CategoryFromModel(const repository::packs::PackCategoryModel& row);

// The visible entries of one pack, links resolved against all rows, in row order.
std::vector<Entry> ResolvePackEntryModels(
    const std::vector<repository::packs::PackEntryModel>& rows, std::string_view pack_id);
void SortEntries(std::vector<Entry>* entries);
std::vector<std::string> NormalizeOrderedPackIDs(const std::vector<std::string>& ids);
Result<std::string> RevisionForPackContents(const std::vector<Entry>& entries,
                                            const std::vector<Category>& categories);

// The pack id pattern; it also checks prompt and flow slugs.
bool MatchesPackIDPattern(std::string_view text);

}  // namespace internal

}  // namespace pluvo::service::promptpacks
