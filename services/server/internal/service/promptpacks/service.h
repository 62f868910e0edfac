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
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "services/server/internal/repository/packs/repositories.h"
#include "services/server/internal/service/promptpacks/archive/archive.h"
#include "services/server/internal/service/workflow/flow_definition.h"
#include "services/server/internal/service/workflow/flow_interfaces.h"
#include "services/server/internal/service/workflow/flow_prompt_references.h"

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

// A pack's id and whether it is switched on, for readers that need nothing else of it.
struct PackState {
  std::string id;
  bool enabled = false;
};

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

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &Pack::id), json::Field("name", &Pack::name),
      json::Field("version", &Pack::version),
      json::Field("releaseId", &Pack::release_id, json::kOmitEmpty),
      json::Field("author", &Pack::author, json::kOmitEmpty),
      json::Field("description", &Pack::description, json::kOmitEmpty),
      json::Field("source", &Pack::source), json::Field("origin", &Pack::origin, json::kOmitEmpty),
      json::Field("enabled", &Pack::enabled),
      json::Field("createdAt", &Pack::created_at, json::kOmitEmpty),
      json::Field("updatedAt", &Pack::updated_at, json::kOmitEmpty),
      json::Field("skillCount", &Pack::skill_count),
      json::Field("promptCount", &Pack::prompt_count), json::Field("flowCount", &Pack::flow_count));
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

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &Category::id), json::Field("packId", &Category::pack_id),
                      json::Field("label", &Category::label),
                      json::Field("order", &Category::order, json::kOmitEmpty),
                      json::Field("source", &Category::source),
                      json::Field("builtin", &Category::builtin, json::kOmitEmpty));
};

struct EntryReference {
  std::string pack_id;
  std::string kind;
  std::string slug;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("packId", &EntryReference::pack_id), json::Field("kind", &EntryReference::kind),
      json::Field("slug", &EntryReference::slug));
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

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("kind", &EntryConflict::kind), json::Field("slug", &EntryConflict::slug),
      json::Field("packIds", &EntryConflict::pack_ids),
      json::Field("winnerPackId", &EntryConflict::winner_pack_id));
};

// The owner id of the store that keeps the resources pinned for flow runs: a NUL byte, then
// "workflow-snapshots", which no pack id can equal.
inline constexpr std::string_view kFlowSnapshotOwner{"\0workflow-snapshots", 19};

using FlowSummary = workflow::FlowSummary;

// The payload of a flow that cannot be stored; its error reads "工作流「<title>」无法保存：
// <cause>", unwraps to the cause and is an ErrInvalidPack().
struct FlowSaveValidationError {
  std::string entry_id;
  std::string title;
  Error cause;
};
Error FlowSaveError(const Error& cause, const Entry& entry);

// The service's invalid-pack error around cause, after context when one is given. A cause
// that already reads "invalid prompt pack: …" (the archive reader's own) is not prefixed a
// second time.
Error InvalidPack(const Error& cause, std::string_view context = "");

// A pack as a download: the suggested file name, the container bytes and the pack.
struct ExportedPack {
  std::string file_name;
  std::string data;
  Pack pack;
};

// What the marketplace hands over with a release it installs. Without a previous release
// the installation replaces the pack's content; with one it is an update written over it.
struct InstallProvenance {
  bool create_only = false;  // the pack must not exist yet
  std::string previous_release_id;
  std::string package_id;  // must equal the archive's pack id
  std::string release_id;
  std::string version;  // replaces the archive's version when it differs
};

// The largest pack archive accepted for installation: 512 MiB.
inline constexpr size_t kMaxPackUploadBytes = size_t{512} << 20;

struct ForkPackInput {
  std::string name;
  std::string version;
  std::string description;
};

struct UpdatePackMetadataInput {
  std::string name;
  std::string description;
};

// A pack's whole contents as the editor sends them back, with the revision they were read at.
struct SavePackDraftInput {
  std::string base_revision;
  std::vector<Entry> entries;
  std::vector<Category> categories;
};

// The rule a prompt's slug must pass to be stored: the pack id pattern and the archive's
// slug rule, so that the pack stays exportable.
bool ValidPromptSlug(std::string_view slug);

// The most entries one copy request may name.
inline constexpr size_t kMaxCopyReferences = 200;

// The most prompts one prompt expansion may nest.
inline constexpr size_t kMaxFlowPromptDepth = 32;

// The service is also the workflows' flow catalog, flow resolver and flow resource store.
class PromptPackService : public workflow::FlowCatalogService,
                          public workflow::FlowResolver,
                          public workflow::ScopedFlowResolver,
                          public workflow::FlowResourceStore {
 public:
  // Only stores the three values. A non-empty init_error, or no repository, makes every
  // operation fail for the life of the service.
  PromptPackService(std::shared_ptr<repository::packs::PackRepository> repository, Error init_error,
                    std::string_view pack_files_dir);

  const std::string& pack_files_dir() const { return pack_files_dir_; }

  // All packs by id, with the counts of their visible entries per kind.
  Result<std::vector<Pack>> ListPacks(const Context& ctx) const;
  // Every pack's id and switch, by id: nothing else of a pack, and no entry, is read.
  Result<std::vector<PackState>> ListPackStates(const Context& ctx) const;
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

  // Resources: content-addressed media files below
  // <pack files dir>/resources/<sha256 of owner id>/<resource id>/, each a metadata.json and
  // a content file moved into place by one rename and never overwritten. Every read checks
  // the record against its id and its bytes.
  Result<std::string> ResourceDirectory(std::string_view owner_id,
                                        std::string_view resource_id) const;
  Result<archive::ResourceFile> ReadResource(std::string_view owner_id,
                                             std::string_view resource_id) const;
  Error WriteResource(std::string_view owner_id, const archive::ResourceFile& file) const;
  // Stores a file uploaded into a local pack; the same bytes again keep the first record.
  Result<archive::Resource> UploadResource(const Context& ctx, std::string_view pack_id,
                                           std::string_view file_name, std::string_view kind,
                                           std::string data) const;
  // The read of a local pack: its own store, else the content pack of a linked flow that
  // uses the resource, copied in on the way.
  Result<archive::ResourceFile> AuthorResource(const Context& ctx, std::string_view pack_id,
                                               std::string_view resource_id) const;
  // The read of the endpoints: an imported pack's own store, any other pack's AuthorResource.
  Result<archive::ResourceFile> ViewResource(const Context& ctx, std::string_view pack_id,
                                             std::string_view resource_id) const;

  // The resource files a flow entry's constants use, from the pack's store, in node order.
  Result<std::vector<archive::ResourceFile>> EntryResources(std::string_view pack_id,
                                                            const Entry& entry) const;
  Error CopyEntryResources(std::string_view source_pack_id, std::string_view target_pack_id,
                           const Entry& entry) const;

  // Flows: the summaries of all enabled packs or of the given ones, in pack id and slug
  // order; a flow whose body does not parse is left out.
  Result<std::vector<FlowSummary>> ListFlowSummaries(const Context& ctx) const override;
  Result<std::vector<FlowSummary>> ListFlowSummariesForPackIDs(
      const Context& ctx, const std::vector<std::string>& pack_ids) const override;
  Error AuthorizeFlowPack(const Context& ctx, std::string_view pack_id,
                          bool require_enabled) const override;
  // The flow to run, its pack prompt references replaced by prompt text; workflow-node
  // references stay for the run.
  Result<workflow::FlowDefinition> ResolveFlowDefinition(const Context& ctx,
                                                         std::string_view pack_id,
                                                         std::string_view slug) const override;
  Result<workflow::FlowDefinition> ResolveFlowDefinitionForPackIDs(
      const Context& ctx, const std::vector<std::string>& pack_ids, std::string_view pack_id,
      std::string_view slug) const override;
  // Expands the prompt references of the definition from the pack's visible prompts.
  Error PinFlowPrompts(const Context& ctx, std::string_view pack_id,
                       workflow::FlowDefinition* definition) const;
  // The check before a flow entry is written; replaces its body with the stored form.
  Error ValidateFlowEntryWrite(const Context& ctx, Entry* entry) const;

  // A local pack as a .qvpack container, checked and read back before it is answered; the
  // same stored pack always gives the same bytes.
  Result<ExportedPack> ExportPack(const Context& ctx, std::string_view pack_id) const;
  // The export of a pack of any source, at its own version or at the trimmed version (1 to
  // 64 bytes).
  Result<ExportedPack> ExportPackSnapshot(const Context& ctx, std::string_view pack_id) const;
  Result<ExportedPack> ExportPackSnapshotAtVersion(const Context& ctx, std::string_view pack_id,
                                                   std::string_view version) const;
  // The pack under the publication id and version: entry ids and every metadata text and
  // flow text equal to an old id rewritten, and the derived package ids collected.
  Result<ExportedPack> ExportPublicationSnapshot(
      const Context& ctx, std::string_view pack_id, std::string_view publication_id,
      std::string_view version, const std::vector<std::string>& extra_derived_ids) const;
  // The Bundle an installed pack stands on: a local pack's stored content, an imported
  // pack's origin file.
  Result<archive::Bundle> BundleForInstalledPack(const Context& ctx,
                                                 const repository::packs::PackModel& row) const;
  // A new "installed-*.qvpack" file (mode 0600) holding bytes; none is left on failure.
  Result<std::string> PersistNewPack(std::string_view bytes) const;
  // The pack's own stored content as a Bundle: hidden entries left out, links resolved, the
  // resources of its flows included once each.
  Result<archive::Bundle> BundleFromStoredPack(const Context& ctx,
                                               const repository::packs::PackModel& row) const;
  // Stores an uploaded pack file (mode 0600) under SafePackFileName in the pack files
  // directory, or a new temporary one when none is set; answers its path.
  Result<std::string> PersistUploadedPack(std::string_view bytes, std::string_view extension,
                                          const archive::Manifest& manifest) const;

  // Installation of archives. An upload ("*.qvpack" in any case, 1 byte to 512 MiB) of a
  // pack already stored returns it when its content is identical and is refused otherwise;
  // InstallDataWithProvenance installs a marketplace release; InstallPath a .qvpack file or
  // an unpacked archive directory, never over a local pack.
  Result<Pack> InstallData(const Context& ctx, std::string_view file_name,
                           std::string_view data) const;
  Result<Pack> InstallDataWithProvenance(const Context& ctx, std::string_view file_name,
                                         std::string_view data,
                                         const InstallProvenance& provenance) const;
  Result<Pack> InstallPath(const Context& ctx, std::string_view path) const;
  // InstallData over an upload held in a regular file, which is read by position a block at
  // a time and copied, never held whole.
  Result<Pack> InstallFile(const Context& ctx, std::string_view file_name, int fd) const;
  // "<name> · <entry id>" of every stored entry of the pack that the archive lacks, which an
  // update would leave in place; sorted.
  Result<std::vector<std::string>> RetainedUpdateEntries(const Context& ctx,
                                                         std::string_view pack_id,
                                                         std::string_view data) const;
  // Records a release published from a local pack; its content stays.
  Result<Pack> RecordSubmittedRelease(const Context& ctx, std::string_view pack_id,
                                      std::string_view release_id, std::string_view version) const;

  // Lifecycle. A fork is a detached local copy "local." + 32 hex digits holding the content
  // its links refer to; only local packs change their name and description, while packs of
  // every source are enabled, disabled and uninstalled. A reset rewrites every entry but the
  // user's own from the bundle the pack stands on.
  Result<Pack> CreatePack(const Context& ctx, const Pack& input) const;
  Result<Pack> ForkPack(const Context& ctx, std::string_view source_pack_id,
                        const ForkPackInput& input) const;
  Result<Pack> ForkPublicationPack(const Context& ctx, std::string_view source_pack_id,
                                   const ForkPackInput& input) const;
  Result<Pack> PromoteImportedPackToLocal(const Context& ctx, std::string_view pack_id) const;
  Result<Pack> UpdatePackMetadata(const Context& ctx, std::string_view pack_id,
                                  const UpdatePackMetadataInput& input) const;
  Result<Pack> SetEnabled(const Context& ctx, std::string_view pack_id, bool enabled) const;
  // Removes the pack's rows, then its stored archive (when it lies in the pack files
  // directory and no other pack names it) and its resource files.
  Error Uninstall(const Context& ctx, std::string_view pack_id) const;
  // What a killed process left in the pack files directory, changed before cutoff:
  // archives no pack names, resource directories of no pack, and ".upload-" staging files
  // and directories. Answers how many items went.
  Result<int> SweepPackDebris(const Context& ctx, Time cutoff) const;
  Result<Pack> ResetPack(const Context& ctx, std::string_view pack_id) const;

  // Single entries of local packs. By kind and slug the entry is the one listing shows; a
  // user's edit of pack content overrides it in place, only plain user entries are deleted
  // and only overrides and pack entries are reset or hidden.
  Result<Entry> SaveEntry(const Context& ctx, std::string_view kind, std::string_view slug,
                          Entry entry) const;
  Result<Entry> SavePackEntry(const Context& ctx, std::string_view pack_id,
                              std::string_view entry_id, std::string_view name,
                              std::string_view description, std::string_view body,
                              const nlohmann::json& metadata) const;
  Result<Entry> CreateEntry(const Context& ctx, std::string_view kind, Entry entry) const;
  Result<Entry> ResetEntry(const Context& ctx, std::string_view kind, std::string_view slug) const;
  Result<Entry> ResetPackEntry(const Context& ctx, std::string_view pack_id,
                               std::string_view entry_id) const;
  Error DeleteEntry(const Context& ctx, std::string_view kind, std::string_view slug) const;
  Error HideEntry(const Context& ctx, std::string_view kind, std::string_view slug) const;

  // Categories. Those of local packs are created and changed singly and deleted with a
  // replacement that takes their prompts, hidden ones included, in one transaction; the
  // listings give one category per id across enabled packs (user over pack) or across the
  // given packs (the later pack wins).
  Result<Category> CreatePackCategory(const Context& ctx, std::string_view pack_id,
                                      const Category& category) const;
  Result<Category> UpdatePackCategory(const Context& ctx, std::string_view pack_id,
                                      std::string_view category_id, const Category& category) const;
  Error DeletePackCategory(const Context& ctx, std::string_view pack_id,
                           std::string_view category_id, std::string_view replacement_id) const;
  Result<std::vector<Category>> ListCategories(const Context& ctx) const;
  Result<std::vector<Category>> ListCategoriesForPackIDs(
      const Context& ctx, const std::vector<std::string>& pack_ids) const;
  // The prompt library's creation: the id lower-cased, in the category's own pack.
  Result<Category> CreateCategory(const Context& ctx, const Category& category) const;

  // Drafts. A save replaces the pack's entries and categories in one transaction when the
  // contents are still at the base revision: every listed entry becomes the user's, linked
  // entries pass unchanged, and only plain user entries and user categories may be left out.
  Result<PackContents> SavePackDraft(const Context& ctx, std::string_view pack_id,
                                     const SavePackDraftInput& input) const;
  // A new entry with default names and, for prompts, a category ("extra" when none is given).
  Result<Entry> CreatePackEntryDraft(const Context& ctx, std::string_view pack_id,
                                     std::string_view kind, std::string_view slug,
                                     std::string_view category_id) const;

  // Copies. CopyEntries places linked copies of 1 to 200 entries of other packs into a
  // local pack under "<slug>-copy", "<slug>-copy-2", ... slugs free in every pack, with a
  // prompt's category copied when the pack lacks it; a linked copy follows its source until
  // it is detached into a plain user entry or removed.
  Result<std::vector<Entry>> CopyEntries(const Context& ctx, std::string_view target_pack_id,
                                         const std::vector<EntryReference>& references) const;
  Result<Entry> DetachEntry(const Context& ctx, std::string_view pack_id,
                            std::string_view entry_id) const;
  Error RemoveEntry(const Context& ctx, std::string_view pack_id, std::string_view entry_id) const;

  Error PinFlowResources(const Context& ctx, std::string_view pack_id,
                         const workflow::FlowDefinition& definition) override;
  Result<workflow::FlowValueItem> PinnedFlowResource(const Context& ctx,
                                                     std::string_view resource_id,
                                                     std::string_view kind) override;

 private:
  Error EnsureReady(const Context& ctx) const;
  // The rows of one kind in every pack, and the rows their links lead to.
  Result<std::vector<repository::packs::PackEntryModel>> RowsOfKindWithLinks(
      std::string_view kind) const;
  // An archive as bytes in memory, or in a file read by position (fd >= 0, size bytes).
  struct ArchiveInput {
    std::string_view data;
    int fd = -1;
    int64_t size = 0;
  };
  Result<Pack> InstallArchive(const Context& ctx, std::string_view file_name,
                              const ArchiveInput& input, const InstallProvenance* provenance) const;
  // PersistUploadedPack for an upload in a file; needs the pack files directory.
  Result<std::string> PersistUploadedPackFile(int fd, const archive::Manifest& manifest) const;
  // Writes the bundle's resources, then its pack, categories and entries in one transaction;
  // refuse_local keeps a local pack of the same id from being replaced.
  Error InstallBundle(const Context& ctx, std::string_view origin,
                      const InstallProvenance* provenance, const archive::Bundle& bundle,
                      bool refuse_local) const;
  Result<Pack> Fork(const Context& ctx, std::string_view source_pack_id,
                    const ForkPackInput& input) const;
  Result<bool> BundleMatchesStoredPack(const Context& ctx, const repository::packs::PackModel& row,
                                       const archive::Bundle& bundle) const;
  Result<Entry> GetPackEntry(std::string_view pack_id, std::string_view entry_id) const;
  // Fails unless the pack exists and is local.
  Error CheckResourceAuthor(const Context& ctx, std::string_view pack_id) const;
  Result<std::vector<FlowSummary>> ListFlowSummariesOf(
      const std::vector<std::string>& pack_ids,
      const std::vector<repository::packs::PackModel>& packs) const;
  Result<workflow::FlowDefinition> ResolveFlow(const Context& ctx, std::string_view pack_id,
                                               std::string_view slug, bool require_enabled) const;
  Result<ExportedPack> ExportSnapshot(const Context& ctx, std::string_view pack_id,
                                      std::string_view version) const;
  Result<archive::ResourceFile> LinkedAuthorResource(const Context& ctx, std::string_view pack_id,
                                                     std::string_view resource_id) const;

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
// The same for each of the packs, in their order, in one pass over the rows; a kind other
// than empty keeps only the entries of that kind.
std::vector<std::vector<Entry>> ResolveEntryModelsOfPacks(
    const std::vector<repository::packs::PackEntryModel>& rows,
    const std::vector<std::string>& pack_ids, std::string_view kind = "");
void SortEntries(std::vector<Entry>* entries);
std::vector<std::string> NormalizeOrderedPackIDs(const std::vector<std::string>& ids);
Result<std::string> RevisionForPackContents(const std::vector<Entry>& entries,
                                            const std::vector<Category>& categories);

// The pack that holds the entry's content: the end of its chain of links.
std::string ResourceOwner(const std::vector<repository::packs::PackEntryModel>& rows,
                          const Entry& entry);
// Fails when an archive's resources do not fit: a bad or repeated file, more than 256 MiB
// in all, or a flow naming a resource the archive lacks or holds as another kind.
Error ValidateBundleResources(const archive::Bundle& bundle);
// The flow definition of an entry body, failing as an invalid pack.
Result<workflow::FlowDefinition> ParseFlowEntryDefinition(std::string_view slug,
                                                          std::string_view body);

Entry ResolveLinkedEntryModel(const std::vector<repository::packs::PackEntryModel>& rows,
                              const repository::packs::PackEntryModel& row);
// Expands the prompt references of every node from the usable prompts of the pack: each
// prompt once per call, nested at most kMaxFlowPromptDepth deep.
Error ExpandFlowPrompts(std::string_view pack_id, workflow::FlowDefinition* definition,
                        const std::vector<Entry>& prompts);
// Checks a flow entry against the prompts of its pack and replaces its body with the
// stored form: the marshalled definition, references unexpanded.
Error ValidateFlowEntryForSave(Entry* entry, const std::vector<Entry>& prompts);

// Pack files: "<id>-<version>.qvpack" of ASCII letters, digits and hyphens; and a
// download name that keeps the pack's name in any script.
std::string SanitizeFilePart(std::string_view text);
std::string SafePackFileName(std::string_view id, std::string_view version,
                             std::string_view extension);
std::string SanitizeReadableFilePart(std::string_view text);
std::string ReadablePackFileName(std::string_view name, std::string_view id);
// The archive writer: members of a Bundle, its ZIP read back by the reader and wrapped in
// the container (version 3 when it carries resources, 1 otherwise).
Result<std::string> SkillMarkdown(const archive::Entry& entry);
Result<std::string> PromptMarkdown(const archive::Entry& entry);
Result<std::string> EncodeBundle(const archive::Bundle& bundle);
Error ValidateBundleForExport(const archive::Bundle& bundle);
// A stored .qvpack file read into its Bundle: only a regular file, never through a link,
// streamed through a scratch file; with a staging directory its resources are streamed to
// files there (see archive::ParseZipFile) rather than held in memory.
Result<archive::Bundle> ParsePackFile(const Context& ctx, std::string_view path,
                                      std::string_view staging_dir = "");
// A container decoded and parsed, its failures under the service's kinds; the file form
// decodes into an anonymous scratch file in scratch_dir (the temporary directory when
// empty) so that neither the container nor the archive is held in memory, and streams the
// resources to staging_dir when one is given.
Result<archive::Bundle> ParseContainer(const Context& ctx, std::string_view data);
Result<archive::Bundle> ParseContainerFile(const Context& ctx, int fd, std::string_view scratch_dir,
                                           std::string_view staging_dir = "");
// A resource's content: its data, or its staged file read back.
Result<std::string> ResourceContent(const archive::ResourceFile& file);
// The value with every text that equals a key of the map replaced by its mapped text.
nlohmann::json RewritePackReferences(nlohmann::json value,
                                     const std::map<std::string, std::string>& map);

// The pack row, or "%w: %s" of ErrPackNotFound() with the trimmed id when there is none.
Result<repository::packs::PackModel> LookupPack(const repository::packs::PackRepository& repo,
                                                std::string_view pack_id);
// Passes only a local pack: "%w: only copied local packs can be modified: %s".
Error RejectReadonlyPackMutation(const repository::packs::PackModel& row);
// The stored row of an archive entry with the given source.
repository::packs::PackEntryModel EntryModelFromPackEntry(std::string_view source,
                                                          const archive::Entry& entry);

// Where an entry's content first came from: its own package and release, else its pack and
// release, else nothing.
std::pair<std::string, std::string> ContentProvenance(const Entry& entry);
// The metadata without the link keys "copied_from", "copied_from_pack" and "linked".
nlohmann::json WithoutLinkKeys(nlohmann::json metadata);
// Compact JSON with sorted keys and "<", ">" and "&" escaped.
std::string EncodeCompactJSON(const nlohmann::json& value);

// The pack id pattern; it also checks prompt and flow slugs.
bool MatchesPackIDPattern(std::string_view text);

// Checks before an entry is written, failing as an invalid pack: slug and name (a skill's
// title will do) for a draft; a body too for a complete entry.
Error ValidateDraftEntryForWrite(const Entry& entry);
// A skill slug must be a safe skill name; any other slug must match the pack id pattern and
// the archive's slug rule.
Error ValidateEntrySlug(std::string_view kind, std::string_view slug);
// A category id of 1 to 128 bytes that the archive's category rule accepts, a label of 1 to
// 160 bytes and an order that is not negative.
Error ValidatePackCategory(std::string_view id, std::string_view label, int64_t order);
repository::packs::PackCategoryModel CategoryModelFromCategory(const Category& category);
// The first of "<slug>-copy", "<slug>-copy-2", ... whose "<kind>/<slug>" key is not taken;
// the key is taken then.
std::string NextCopySlug(std::string_view slug, std::string_view kind,
                         std::set<std::string>* taken);
// Gives the target pack the category a copied prompt names when it has none of that id.
Error CopyPromptCategory(const repository::packs::PackRepository& tx,
                         std::string_view target_pack_id, std::string_view source_pack_id,
                         const std::vector<repository::packs::PackCategoryModel>& categories,
                         const Entry& entry);
// Whether a linked entry came back from a draft as it was shown.
bool EditableEntryEqual(const Entry& current, const Entry& draft);
// "prompt", "skill" or "flow", else an invalid pack.
Error CheckEntryKind(std::string_view kind);
// Made by a user and overriding nothing: the only entries that may be deleted.
bool IsPlainUserEntry(const Entry& entry);
Error ValidateEntryForWrite(const Entry& entry);

}  // namespace internal

}  // namespace pluvo::service::promptpacks
