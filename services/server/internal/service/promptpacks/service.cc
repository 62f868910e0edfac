/*
 * Answers read queries about prompt packs, their entries and categories, and holds the conversion
 * and validation rules that go with them. Queries that take a context pass EnsureReady before they
 * touch the repository, then load rows, choose or resolve entries, and convert the rows to service
 * types. ListEntries works on enabled rows and leaves links out, while the queries by pack id
 * resolve links and let later packs override earlier ones. Failures wrap one of the sentinel
 * errors, so callers can tell the cases apart without reading the message.
 */
#include "services/server/internal/service/promptpacks/service.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "packages/base/clip.h"
#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/record_time.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/promptpacks/archive/archive.h"

namespace pluvo::service::promptpacks {

using nlohmann::json;
using repository::packs::PackCategoryModel;
using repository::packs::PackEntryModel;
using repository::packs::PackModel;

// Defines an accessor for one function-local static Error. All callers get the same object, which
// serves as the identity to match wrapped errors against, and it is built on first use, so the
// order of static initialisation does not matter.
#define PLUVO_PACK_ERROR(fn, text, kind)           \
  const Error& fn() {                              \
    static const Error err = Sentinel(text, kind); \
    return err;                                    \
  }
PLUVO_PACK_ERROR(ErrInvalidPack, "invalid prompt pack", ErrorKind::kInvalidInput)

Error InvalidPack(const Error& cause, std::string_view context) {
  constexpr std::string_view kPrefix = "invalid prompt pack: ";
  std::string_view text = cause.Message();
  // Drops a prefix the cause already carries, so wrapping twice does not print it twice. With
  // context "flow make", the cause "invalid prompt pack: bad slug" becomes "invalid prompt pack:
  // flow make: bad slug".
  if (strings::HasPrefix(text, kPrefix)) text.remove_prefix(kPrefix.size());
  std::string message(kPrefix);
  if (!context.empty()) {
    message += context;
    message += ": ";
  }
  message += text;
  // Wraps the sentinel as well as the cause, so a caller can match on the general error or on the
  // specific one.
  return WrapWithMessage(std::move(message), {ErrInvalidPack(), cause}, ErrorKind::kInvalidInput);
}
PLUVO_PACK_ERROR(ErrUnsupportedPackVersion, "unsupported prompt pack version",
                 ErrorKind::kInvalidInput)
PLUVO_PACK_ERROR(ErrPackNotFound, "prompt pack not found", ErrorKind::kNotFound)
PLUVO_PACK_ERROR(ErrPackExists, "prompt pack already exists", ErrorKind::kConflict)
PLUVO_PACK_ERROR(ErrPackReadOnly, "prompt pack is read-only", ErrorKind::kDenied)
PLUVO_PACK_ERROR(ErrRevisionConflict, "prompt pack content revision conflict", ErrorKind::kConflict)
PLUVO_PACK_ERROR(ErrEntryNotFound, "prompt pack entry not found", ErrorKind::kNotFound)
PLUVO_PACK_ERROR(ErrEntryExists, "prompt pack entry already exists", ErrorKind::kConflict)
PLUVO_PACK_ERROR(ErrCategoryNotFound, "prompt pack category not found", ErrorKind::kNotFound)
PLUVO_PACK_ERROR(ErrCategoryExists, "prompt pack category already exists", ErrorKind::kConflict)
#undef PLUVO_PACK_ERROR

namespace internal {
namespace {

// Returns an owned copy, since TrimSpace yields a view and several callers pass temporaries.
std::string Trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

bool PatternChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Strings come out without JSON quotes and trimmed; other values keep their JSON spelling, so the
// number 3 gives "3" and a list gives "[1,2]".
std::string PlainText(const json& v) {
  if (v.is_string()) return Trimmed(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return Trimmed(v.dump());
}

// Only a JSON boolean true counts. The string "true", the number 1, a missing key and metadata
// that is not an object all read as false.
bool MetadataFlag(const json& metadata, const char* key) {
  if (!metadata.is_object()) return false;
  auto it = metadata.find(key);
  return it != metadata.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Package and release are taken as a pair and never mixed. With a source package but no source
// release, both source values are ignored, and the entry's own pack_id and release_id are used if
// both are set; otherwise the result is two empty strings.
std::pair<std::string, std::string> ContentProvenance(const Entry& e) {
  std::string package = Trimmed(e.source_package_id), release = Trimmed(e.source_release_id);
  if (!package.empty() && !release.empty()) return {package, release};
  package = Trimmed(e.pack_id);
  release = Trimmed(e.release_id);
  if (!package.empty() && !release.empty()) return {package, release};
  return {"", ""};
}

// Works on its own copy, so the caller's metadata keeps its link. The three erased keys are the
// ones EntryFromModel reads to mark an entry as linked.
json WithoutLinkKeys(json metadata) {
  if (metadata.is_object()) {
    metadata.erase("copied_from");
    metadata.erase("copied_from_pack");
    metadata.erase("linked");
  }
  return metadata;
}

// A higher rank wins when two rows share kind and slug in ListEntries: user beats pack, and pack
// beats anything else. The text is compared exactly, without trimming.
int SourceRank(std::string_view source) {
  if (source == kSourceUser) return 3;
  if (source == kSourcePack) return 1;
  return 0;
}

// An empty pack source stays empty, unlike an entry source, which falls back to the pack value
// below.
std::string NormalizePackSource(std::string_view source) { return Trimmed(source); }

std::string NormalizeEntrySource(std::string_view source) {
  std::string s = Trimmed(source);
  return s.empty() ? std::string(kSourcePack) : s;
}

std::string NormalizeBody(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 1);
  for (size_t i = 0; i < body.size(); ++i) {
    // Skips the carriage return only when a newline follows, so a lone one inside the text is
    // kept.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    out.push_back(body[i]);
  }
  out = Trimmed(out);
  // Text that is not blank ends in exactly one newline, while blank text stays empty so that it
  // can still be recognised as missing. For example, "  a\r\nb  " becomes "a\nb\n".
  if (!out.empty()) out.push_back('\n');
  return out;
}

// The result is always the text of a JSON object: null, a list or an empty object is written as
// "{}".
std::string MustJSON(const json& metadata) {
  if (!metadata.is_object() || metadata.empty()) return "{}";
  try {
    // dump throws when a string holds invalid UTF-8; the whole metadata is then written as "{}"
    // and the exception goes no further.
    return metadata.dump();
  } catch (const json::exception&) {
    return "{}";
  }
}

// Blank text and a literal null give a null value, whereas malformed text or another type, such as
// 42, gives an empty object. The two stay distinct in the revision hash, which encodes null and {}
// differently.
json MetadataFromJSON(std::string_view text) {
  const std::string_view t = strings::TrimSpace(text);
  if (t.empty()) return json();
  // With exceptions off, a parse error comes back as a discarded value, which has to be tested for
  // before the document is used.
  json doc = json::parse(t, nullptr, /*allow_exceptions=*/false);
  if (doc.is_null()) return json();
  if (doc.is_discarded() || !doc.is_object()) return json::object();
  return doc;
}

// A missing key, a null value and metadata that is not an object all give an empty string, so
// callers need a single emptiness test.
std::string MetadataText(const json& metadata, std::string_view key) {
  if (!metadata.is_object()) return "";
  auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return "";
  return PlainText(*it);
}

bool IsHidden(const json& metadata) { return MetadataFlag(metadata, "hidden"); }

// Leaves the skill, prompt and flow counts at their defaults, because a pack row does not hold
// them. ListPacks and GetPackContents fill them in afterwards; GetPack does not.
Pack PackFromModel(const PackModel& row) {
  return Pack{.id = row.id,
              .name = row.name,
              .version = row.version,
              .release_id = row.release_id,
              .author = row.author,
              .description = row.description,
              .source = NormalizePackSource(row.source),
              .origin = row.origin,
              .enabled = row.enabled,
              .created_at = domain::StringFromTime(row.created_at),
              .updated_at = domain::StringFromTime(row.updated_at)};
}

Entry EntryFromModel(const PackEntryModel& row) {
  Entry e{.id = row.id,
          .pack_id = row.pack_id,
          .release_id = row.release_id,
          .source_package_id = row.source_package_id,
          .source_release_id = row.source_release_id,
          .kind = row.kind,
          .slug = row.slug,
          .name = row.name,
          .title = row.title,
          .description = row.description,
          .body = row.body,
          .metadata = MetadataFromJSON(row.metadata),
          .source = NormalizeEntrySource(row.source),
          .overridden_from = row.overridden_from};
  // Both a true flag and a target id are needed for a link: an entry flagged as linked but without
  // copied_from does not count as linked. Only the reference is recorded here; the content of the
  // target is not fetched.
  if (MetadataFlag(e.metadata, "linked")) {
    e.reference_entry_id = MetadataText(e.metadata, "copied_from");
    e.reference_pack_id = MetadataText(e.metadata, "copied_from_pack");
    e.linked = !e.reference_entry_id.empty();
  }
  return e;
}

PackEntryModel EntryModelFromEntry(const Entry& e) {
  std::string id = Trimmed(e.id);
  // An entry without an id gets one from its position, such as "acme/flow/make". The parts go in
  // as they are, so they must already be in their final form.
  if (id.empty()) id = e.pack_id + "/" + e.kind + "/" + e.slug;
  // Blankness is tested before normalising because the default differs here: a written entry
  // without a source belongs to the user, while NormalizeEntrySource alone would make it a pack
  // entry.
  const std::string source = Trimmed(e.source);
  return PackEntryModel{
      .id = id,
      .pack_id = e.pack_id,
      .release_id = e.release_id,
      .source_package_id = e.source_package_id,
      .source_release_id = e.source_release_id,
      .kind = e.kind,
      .slug = e.slug,
      .name = e.name,
      .title = e.title,
      .description = e.description,
      .body = NormalizeBody(e.body),
      .metadata = MustJSON(e.metadata),
      .source = source.empty() ? std::string(kSourceUser) : NormalizeEntrySource(source),
      .overridden_from = e.overridden_from};
}

Category CategoryFromModel(const PackCategoryModel& row) {
  return Category{.id = row.id,
                  .pack_id = row.pack_id,
                  .label = row.label,
                  .order = row.order,
                  .source = NormalizeEntrySource(row.source),
                  .builtin = row.builtin};
}

// Orders by kind, then slug. The sort is stable, so entries equal in both keep the order they came
// in.
void SortEntries(std::vector<Entry>* entries) {
  std::stable_sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.slug < b.slug;
  });
}

// Order carries meaning, since later packs win, so the ids are not sorted. A repeated id keeps its
// first position: " b ", "a", "", "b" becomes "b", "a".
std::vector<std::string> NormalizeOrderedPackIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id = Trimmed(raw);
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

Result<std::string> RevisionForPackContents(const std::vector<Entry>& entries,
                                            const std::vector<Category>& categories) {
  using ordered = nlohmann::ordered_json;
  // Sorts pointers by id, so the order in which the caller holds the entries does not influence
  // the hash and nothing large is copied.
  std::vector<const Entry*> es;
  for (const Entry& e : entries) es.push_back(&e);
  std::stable_sort(es.begin(), es.end(),
                   [](const Entry* a, const Entry* b) { return a->id < b->id; });
  std::vector<const Category*> cs;
  for (const Category& c : categories) cs.push_back(&c);
  std::stable_sort(cs.begin(), cs.end(),
                   [](const Category* a, const Category* b) { return a->id < b->id; });
  try {
    ordered doc = ordered::object();
    doc["entries"] = ordered::array();
    for (const Entry* e : es) {
      // Metadata keys in sorted order: nlohmann::json keeps its objects sorted.
      ordered metadata = e->metadata.is_null() ? ordered() : ordered::parse(e->metadata.dump());
      // Field names, their order and their values all go into the hash. Adding, renaming or moving
      // a field here changes the revision of packs whose content did not change. The reference
      // fields are absent, but the metadata they are derived from is included.
      doc["entries"].push_back(ordered{{"id", e->id},
                                       {"packId", e->pack_id},
                                       {"releaseId", e->release_id},
                                       {"sourcePackageId", e->source_package_id},
                                       {"sourceReleaseId", e->source_release_id},
                                       {"kind", e->kind},
                                       {"slug", e->slug},
                                       {"name", e->name},
                                       {"title", e->title},
                                       {"description", e->description},
                                       {"body", e->body},
                                       {"metadata", std::move(metadata)},
                                       {"source", e->source},
                                       {"overriddenFrom", e->overridden_from}});
    }
    doc["categories"] = ordered::array();
    for (const Category* c : cs) {
      doc["categories"].push_back(ordered{{"id", c->id},
                                          {"packId", c->pack_id},
                                          {"label", c->label},
                                          {"order", c->order},
                                          {"source", c->source},
                                          {"builtin", c->builtin}});
    }
    // A pack with no entries and no categories still gets a proper revision, the hash of the two
    // empty lists.
    return crypto::Sha256Hex(doc.dump());
  } catch (const nlohmann::json::exception& e) {
    // JSON encoding throws on invalid UTF-8 in any text field; the exception is turned into an
    // error result here.
    return Errorf("encoding prompt pack revision: %w", Error(e.what()));
  }
}

// Accepts 3 to 64 ASCII letters, digits, dots, underscores and hyphens, starting with a letter or
// digit: "a.b" passes, ".ab" and "ab" do not. The length test comes first, so reading the first
// character is always valid.
bool MatchesPackIDPattern(std::string_view text) {
  if (text.size() < 3 || text.size() > 64) return false;
  const char first = text[0];
  if (!PatternChar(first) || first == '.' || first == '_' || first == '-') return false;
  return std::all_of(text.begin(), text.end(), PatternChar);
}

Result<PackModel> LookupPack(const repository::packs::PackRepository& repo,
                             std::string_view pack_id) {
  const std::string id = Trimmed(pack_id);
  Result<PackModel> row = repo.GetPack(id);
  // Only a missing record becomes ErrPackNotFound; other repository errors are returned unchanged,
  // so a storage failure is not mistaken for an unknown pack.
  if (!row.ok() && repository::IsRecordNotFound(row.error())) {
    return Errorf("%w: %s", ErrPackNotFound(), ClipForMessage(id));
  }
  return row;
}

// An empty Error means the pack may be changed. Every source other than the local one is refused,
// including an empty or unknown value.
Error RejectReadonlyPackMutation(const PackModel& row) {
  if (NormalizePackSource(row.source) == kSourceLocal) return Error();
  return Errorf("%w: only copied local packs can be modified: %s", ErrPackReadOnly(), row.id);
}

PackEntryModel EntryModelFromPackEntry(std::string_view source, const archive::Entry& entry) {
  // Release and provenance fields stay unset, and the id is taken as given, not composed. The
  // source comes from the caller and falls back to pack when blank, where EntryModelFromEntry
  // falls back to user.
  return PackEntryModel{.id = entry.id,
                        .pack_id = entry.pack_id,
                        .kind = entry.kind,
                        .slug = entry.slug,
                        .name = entry.name,
                        .title = entry.title,
                        .description = entry.description,
                        .body = NormalizeBody(entry.body),
                        .metadata = MustJSON(entry.metadata),
                        .source = NormalizeEntrySource(source)};
}

// The lighter check for drafts, which may still have an empty body.
Error ValidateDraftEntryForWrite(const Entry& entry) {
  if (strings::TrimSpace(entry.slug).empty()) {
    return Errorf("%w: entry slug is required", ErrInvalidPack());
  }
  // A skill may do without a name if it has a title; for other kinds a title does not replace the
  // name.
  if (strings::TrimSpace(entry.name).empty() &&
      (entry.kind != "skill" || strings::TrimSpace(entry.title).empty())) {
    return Errorf("%w: entry name is required", ErrInvalidPack());
  }
  return Error();
}

// Adds the body requirement to the draft rules, so the two checks cannot drift apart on slug and
// name.
Error ValidateEntryForWrite(const Entry& entry) {
  PLUVO_TRY(ValidateDraftEntryForWrite(entry));
  if (strings::TrimSpace(entry.body).empty()) {
    return Errorf("%w: entry body is required", ErrInvalidPack());
  }
  return Error();
}

}  // namespace internal

using namespace internal;  // NOLINT: the shared rules above

// An initialisation error is stored, not raised, so the service can always be constructed;
// EnsureReady reports it on each query.
PromptPackService::PromptPackService(std::shared_ptr<repository::packs::PackRepository> repository,
                                     Error init_error, std::string_view pack_files_dir)
    : repository_(std::move(repository)),
      init_error_(std::move(init_error)),
      pack_files_dir_(strings::TrimSpace(pack_files_dir)) {}

// Reports a cancelled context first, then a failed start, then an absent repository. Once it
// succeeds, the caller can dereference repository_ without another null check.
Error PromptPackService::EnsureReady(const Context& ctx) const {
  PLUVO_TRY(ctx.Err());
  if (init_error_) return init_error_;
  if (!repository_) return Error("prompt pack repository is nil");
  return Error();
}

Result<std::vector<Pack>> PromptPackService::ListPacks(const Context& ctx) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackModel> rows, repository_->ListPacks());
  // Reads the entries of all packs in one query and counts them by pack and kind, so the number of
  // queries does not grow with the number of packs.
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> entries, repository_->ListEntries());
  std::map<std::string, std::map<std::string, int64_t>, std::less<>> counts;
  for (const PackEntryModel& e : entries) {
    // Hidden entries are left out of the counts. Links are not resolved, so a linked row counts
    // under its own stored kind.
    if (IsHidden(MetadataFromJSON(e.metadata))) continue;
    ++counts[e.pack_id][e.kind];
  }
  std::vector<Pack> out;
  out.reserve(rows.size());
  for (const PackModel& row : rows) {
    Pack p = PackFromModel(row);
    if (auto it = counts.find(row.id); it != counts.end()) {
      // Indexing a kind that has no entries yields 0. Packs without a visible entry never get here
      // and keep their default counts.
      p.skill_count = it->second["skill"];
      p.prompt_count = it->second["prompt"];
      p.flow_count = it->second["flow"];
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<PackState>> PromptPackService::ListPackStates(const Context& ctx) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(std::vector<repository::packs::PackStateModel> rows,
                         repository_->ListPackStates());
  std::vector<PackState> out;
  out.reserve(rows.size());
  for (repository::packs::PackStateModel& row : rows) {
    out.push_back(PackState{.id = std::move(row.id), .enabled = row.enabled});
  }
  return out;
}

Result<Pack> PromptPackService::GetPack(const Context& ctx, std::string_view pack_id) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string id = Trimmed(pack_id);
  Result<PackModel> row = repository_->GetPack(id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error()))
      return Errorf("%w: %s", ErrPackNotFound(), ClipForMessage(id));
    return row.error();
  }
  return PackFromModel(*row);
}

Result<PackContents> PromptPackService::GetPackContents(const Context& ctx,
                                                        std::string_view pack_id) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string id = Trimmed(pack_id);
  Result<PackModel> row = repository_->GetPack(id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error()))
      return Errorf("%w: %s", ErrPackNotFound(), ClipForMessage(id));
    return row.error();
  }
  // Loads the rows of all packs, not just this one, because a linked entry may take its content
  // from another pack.
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, repository_->ListEntries());
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackCategoryModel> category_rows,
                         repository_->ListCategoriesByPack(id));
  PackContents contents;
  contents.pack = PackFromModel(*row);
  contents.entries = ResolvePackEntryModels(rows, row->id);
  SortEntries(&contents.entries);
  for (const PackCategoryModel& c : category_rows) {
    contents.categories.push_back(CategoryFromModel(c));
  }
  std::stable_sort(contents.categories.begin(), contents.categories.end(),
                   [](const Category& a, const Category& b) {
                     // Categories with the same order value are arranged by id, so the sequence is
                     // the same on every call.
                     return a.order != b.order ? a.order < b.order : a.id < b.id;
                   });
  // Counts the resolved entries that are actually returned, so the numbers agree with the list
  // beside them.
  for (const Entry& e : contents.entries) {
    if (e.kind == "skill") ++contents.pack.skill_count;
    if (e.kind == "prompt") ++contents.pack.prompt_count;
    if (e.kind == "flow") ++contents.pack.flow_count;
  }
  // Comes after resolving, so the revision covers the content as delivered: a change in a linked
  // entry's source can change it too. Fields of the pack itself, such as its name, are not part of
  // it.
  PLUVO_ASSIGN_OR_RETURN(contents.revision,
                         RevisionForPackContents(contents.entries, contents.categories));
  return contents;
}

Error internal::CheckEntryKind(std::string_view kind) {
  // Rewraps the archive's error so that callers can match an unknown kind as ErrInvalidPack.
  if (Error err = archive::ValidateKind(kind)) return InvalidPack(err);
  return Error();
}

namespace {

// Takes the whole Result so that a list call can be passed straight in, its error going back
// unchanged. The list is owned here, so the match is moved out. Stopping at the first match is
// enough, as both callers' lists are built with one entry per kind and slug.
Result<Entry> FirstWithSlug(Result<std::vector<Entry>> entries, std::string_view kind,
                            std::string_view slug) {
  if (!entries.ok()) return entries.error();
  const std::string s(strings::TrimSpace(slug));
  for (Entry& e : *entries) {
    if (e.slug == s) return std::move(e);
  }
  return Errorf("%w: %s/%s", ErrEntryNotFound(), std::string(kind), s);
}

}  // namespace

Result<std::vector<Entry>> PromptPackService::ListEntries(const Context& ctx,
                                                          std::string_view kind) const {
  PLUVO_TRY(CheckEntryKind(kind));
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, repository_->ListEnabledEntries(kind));
  // Holds pointers into rows, so that vector must not grow or be reordered until the entries have
  // been converted.
  std::map<std::string, const PackEntryModel*> kept;
  for (const PackEntryModel& row : rows) {
    const json metadata = MetadataFromJSON(row.metadata);
    // An entry that links to a target takes no part in this list; one flagged as linked but naming
    // no target is treated as an ordinary entry.
    if (MetadataFlag(metadata, "linked") && !MetadataText(metadata, "copied_from").empty()) {
      continue;
    }
    const std::string key = row.kind + "/" + row.slug;
    auto it = kept.find(key);
    // The higher source rank wins, and on a tie the later row replaces the earlier one. A user row
    // thus beats a pack row in either order, while of two pack rows the second is kept.
    if (it == kept.end() || SourceRank(row.source) >= SourceRank(it->second->source)) {
      kept[key] = &row;
    }
  }
  std::vector<Entry> out;
  for (const auto& [key, row] : kept) {
    Entry e = EntryFromModel(*row);
    // Hidden entries are dropped only after the winner is chosen, so a hidden user entry also
    // suppresses the pack entry it overrides.
    if (!IsHidden(e.metadata)) out.push_back(std::move(e));
  }
  SortEntries(&out);
  return out;
}

Result<Entry> PromptPackService::GetEntry(const Context& ctx, std::string_view kind,
                                          std::string_view slug) const {
  return FirstWithSlug(ListEntries(ctx, kind), kind, slug);
}

Result<std::vector<Entry>> PromptPackService::ListEntriesForPackIDs(
    const Context& ctx, std::string_view kind, const std::vector<std::string>& pack_ids) const {
  PLUVO_TRY(CheckEntryKind(kind));
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, RowsOfKindWithLinks(kind));
  std::map<std::string, Entry> kept;
  for (std::vector<Entry>& entries :
       ResolveEntryModelsOfPacks(rows, NormalizeOrderedPackIDs(pack_ids), kind)) {
    for (Entry& e : entries) {
      const std::string key = e.kind + "/" + e.slug;
      // Packs are visited in the requested order and a later one overwrites. For packs a and b
      // that both offer flow/make, the entry from b remains.
      kept.insert_or_assign(key, std::move(e));
    }
  }
  std::vector<Entry> out;
  for (auto& [key, e] : kept) out.push_back(std::move(e));
  SortEntries(&out);
  return out;
}

// The result can hold rows of other kinds when links lead there, so callers pass the kind on to
// the resolver as well.
Result<std::vector<PackEntryModel>> PromptPackService::RowsOfKindWithLinks(
    std::string_view kind) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, repository_->ListEntriesOfKind(kind));
  // Every row of the kind is in; the rows that links of them lead to are read one by one, as
  // they are few: the other kinds' rows are not read at all.
  std::set<std::string> known;
  for (const PackEntryModel& row : rows) known.insert(row.id);
  // Runs by index and rereads the size because rows grows inside the loop, which may move its
  // storage. Appended rows are visited too, so a chain of links is followed to its end.
  for (size_t i = 0; i < rows.size(); ++i) {
    const json metadata = MetadataFromJSON(rows[i].metadata);
    if (!MetadataFlag(metadata, "linked")) continue;
    const std::string target = MetadataText(metadata, "copied_from");
    // The target is marked as known before it is fetched. That stops circular links, such as a to
    // b and back to a, and means a missing target is looked up only once.
    if (target.empty() || !known.insert(target).second) continue;
    Result<PackEntryModel> found = repository_->GetEntry(target);
    if (found.ok()) {
      rows.push_back(*std::move(found));
    } else if (!repository::IsRecordNotFound(found.error())) {
      // A link to a record that no longer exists is passed over, but any other repository error
      // ends the query, so a partial result is not returned as complete.
      return found.error();
    }
  }
  return rows;
}

Result<Entry> PromptPackService::GetEntryForPackIDs(
    const Context& ctx, std::string_view kind, std::string_view slug,
    const std::vector<std::string>& pack_ids) const {
  return FirstWithSlug(ListEntriesForPackIDs(ctx, kind, pack_ids), kind, slug);
}

Result<std::vector<EntryConflict>> PromptPackService::ListEntryConflictsForPackIDs(
    const Context& ctx, const std::vector<std::string>& pack_ids) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, repository_->ListEntries());
  struct Offer {
    std::string kind, slug;
    std::vector<std::string> pack_ids;
  };
  std::map<std::string, Offer> offers;
  // Duplicates are removed first, so a pack listed twice cannot appear to conflict with itself.
  const std::vector<std::string> ids = NormalizeOrderedPackIDs(pack_ids);
  const std::vector<std::vector<Entry>> resolved = ResolveEntryModelsOfPacks(rows, ids);
  for (size_t i = 0; i < ids.size(); ++i) {
    for (const Entry& e : resolved[i]) {
      // Groups by kind and slug. The outer loop follows the requested order, so each pack list
      // stays in that order, and resolved[i] belongs to ids[i].
      Offer& offer = offers[e.kind + "/" + e.slug];
      offer.kind = e.kind;
      offer.slug = e.slug;
      offer.pack_ids.push_back(ids[i]);
    }
  }
  std::vector<EntryConflict> out;
  for (auto& [key, offer] : offers) {
    if (offer.pack_ids.size() < 2) continue;
    // The last pack in the list wins, the same rule ListEntriesForPackIDs applies by overwriting.
    // For packs a, b and c with flow/make in a and c, the conflict lists a and c with c as winner.
    out.push_back(EntryConflict{.kind = offer.kind,
                                .slug = offer.slug,
                                .pack_ids = offer.pack_ids,
                                .winner_pack_id = offer.pack_ids.back()});
  }
  std::stable_sort(out.begin(), out.end(), [](const EntryConflict& a, const EntryConflict& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.slug < b.slug;
  });
  return out;
}

Result<Entry> PromptPackService::GetPackEntry(std::string_view pack_id,
                                              std::string_view entry_id) const {
  const std::string pack(strings::TrimSpace(pack_id)), id(strings::TrimSpace(entry_id));
  if (pack.empty() || id.empty()) {
    return Errorf("%w: pack id and entry id are required", ErrInvalidPack());
  }
  Result<PackEntryModel> row = repository_->GetEntry(id);
  if (!row.ok()) {
    if (repository::IsRecordNotFound(row.error())) return Errorf("%w: %s", ErrEntryNotFound(), id);
    return row.error();
  }
  // An entry that belongs to another pack gets the same answer as one that does not exist.
  if (row->pack_id != pack) return Errorf("%w: %s", ErrEntryNotFound(), id);
  // Returns the stored row as it is: a linked entry keeps its own body and only names its source,
  // and a hidden entry is returned too.
  return EntryFromModel(*row);
}

}  // namespace pluvo::service::promptpacks
