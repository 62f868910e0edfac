/*
 * Presents the entries of kind "prompt" in the prompt packs as a library that can be listed, read
 * and edited. Reads check that the service is ready, narrow the packs to those of the project if
 * there is one, ask the pack store, and convert and sort what comes back. Writes normalise the
 * input, validate it, make sure its category exists and only then call the store. Nothing is kept
 * here between calls, and the store's not-found error is reported as the library's own.
 */
#include "services/server/internal/service/promptlibrary/library.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/strings.h"
#include "packages/base/utf8.h"

namespace pluvo::service::promptlibrary {
namespace {

constexpr std::string_view kKindPrompt = "prompt";

std::string Trimmed(std::string_view text) { return strings::TrimSpaceCopy(text); }

// Compares plain ranges, so the result does not depend on the locale or on whether char is signed.
bool IsASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first character must be a letter or digit; dashes and underscores may only follow. "shot-1"
// passes, "-shot" and "_x" do not. Outer white space is ignored, so callers must store the trimmed
// form themselves. The test for empty comes first because front() and begin() + 1 need at least
// one character.
bool IsSafeIdentifier(std::string_view raw) {
  const std::string_view id = strings::TrimSpace(raw);
  if (id.empty() || !IsASCIIAlnum(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(),
                     [](char c) { return IsASCIIAlnum(c) || c == '-' || c == '_'; });
}

// One rule for category ids and labels: at most 64 code points, no path separators, no
// control characters, not "." or "..".
bool IsSafeCategory(std::string_view raw) {
  const std::string_view text = strings::TrimSpace(raw);
  if (text.empty() || text == "." || text == "..") return false;
  size_t runes = 0;
  // Walks code points rather than bytes, so 64 Chinese characters, 192 bytes in UTF-8, are still
  // within the limit.
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const size_t n = utf8::DecodeRune(text.substr(i), &rune);
    // A decode that consumes nothing is refused; going on would leave the index where it is and
    // never end the loop.
    if (n == 0) return false;
    // Besides both slashes this refuses the control ranges 0x00 to 0x1F and 0x7F to 0x9F.
    if (rune == '/' || rune == '\\' || rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F)) {
      return false;
    }
    i += n;
    // Counts before comparing, so the 64th code point passes and the 65th fails.
    if (++runes > 64) return false;
  }
  return true;
}

// An empty type is not supported here. Callers test for empty first, because it means "no type" in
// an entry and "any type" in a filter.
bool IsSupportedType(std::string_view type) { return type == "image" || type == "video"; }

// Two ids have a fixed display label; any other id is shown as it is, trimmed.
std::string CategoryLabelForID(std::string_view raw) {
  const std::string id = Trimmed(raw);
  if (id == "extra") return "其他";
  if (id == "style") return "风格";
  return id;
}

// Ids without a fixed place share 99, which leaves their order to the next key of the sort that
// calls this.
int CategoryOrder(std::string_view raw) {
  const std::string_view id = strings::TrimSpace(raw);
  if (id == "style") return 0;
  if (id == "extra") return 1;
  return 99;
}

int TypeOrder(std::string_view type) {
  if (type == "image") return 0;
  if (type == "video") return 1;
  return 99;
}

// Gives an empty string for a missing key, a null or metadata that is not an object, so a pack
// entry without metadata still loads. Other values are taken as their JSON text: the number 5
// becomes "5".
std::string MetadataString(const nlohmann::json& metadata, const char* key) {
  if (!metadata.is_object()) return "";
  auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return "";
  if (it->is_string()) return Trimmed(it->get<std::string>());
  return Trimmed(it->dump());
}

// Brings an entry to the form that ValidateEntry and the filters compare against. A blank category
// becomes the default one, so it never reaches validation empty. Windows line ends inside the
// prompt become "\n": "a\r\nb" is stored as "a\nb".
PromptEntry Normalize(PromptEntry entry) {
  entry.id = Trimmed(entry.id);
  entry.name = Trimmed(entry.name);
  entry.category = Trimmed(entry.category);
  if (entry.category.empty()) entry.category = std::string(kDefaultCategory);
  entry.type = Trimmed(entry.type);
  entry.prompt = Trimmed(strings::ReplaceAll(entry.prompt, "\r\n", "\n"));
  return entry;
}

// Fills whichever of id and label is blank from the other. The id "style" alone gets the label
// "风格", but the label "风格" alone gives the id "风格", not "style". If both are blank they stay so,
// and ValidateCategory refuses them.
PromptCategory Normalize(PromptCategory category) {
  category.id = Trimmed(category.id);
  category.label = Trimmed(category.label);
  category.pack_id = Trimmed(category.pack_id);
  if (category.id.empty()) category.id = category.label;
  if (category.label.empty()) category.label = CategoryLabelForID(category.id);
  return category;
}

// The two flags follow from the source and overridden_from. An entry straight from a package is
// builtin and not overridden; a user's version of a packaged entry is both; an entry the user
// wrote from scratch is neither.
PromptEntry FromPackEntry(const promptpacks::Entry& e) {
  PromptEntry entry{
      .id = e.slug,
      .name = e.name,
      .category = MetadataString(e.metadata, "category"),
      .type = MetadataString(e.metadata, "type"),
      .prompt = e.body,
      .pack_id = e.pack_id,
      .release_id = e.release_id,
      .source_package_id = e.source_package_id,
      .source_release_id = e.source_release_id,
      .source = e.source,
      .builtin = e.source == promptpacks::kSourcePack || !e.overridden_from.empty(),
      .overridden = e.source == promptpacks::kSourceUser && !e.overridden_from.empty()};
  return Normalize(std::move(entry));
}

// Carries only what a user may edit. The name serves as title too, category and type go into the
// metadata where FromPackEntry looks for them, and the source and release fields are left at their
// defaults.
promptpacks::Entry ToPackEntry(const PromptEntry& entry) {
  return promptpacks::Entry{
      .pack_id = entry.pack_id,
      .kind = std::string(kKindPrompt),
      .slug = entry.id,
      .name = entry.name,
      .title = entry.name,
      .body = entry.prompt,
      .metadata = nlohmann::json{{"category", entry.category}, {"type", entry.type}}};
}

// Either the category's own flag or a package source makes it builtin.
PromptCategory FromPackCategory(const promptpacks::Category& c) {
  return Normalize(PromptCategory{.id = c.id,
                                  .label = c.label,
                                  .pack_id = c.pack_id,
                                  .source = c.source,
                                  .builtin = c.builtin || c.source == promptpacks::kSourcePack});
}

// Leaves out the prompt body and the release and package ids, so a listing stays small; a reader
// who needs the body fetches the entry by id.
PromptEntryIndex IndexOf(const PromptEntry& e) {
  return PromptEntryIndex{.id = e.id,
                          .name = e.name,
                          .category = e.category,
                          .type = e.type,
                          .pack_id = e.pack_id,
                          .source = e.source,
                          .builtin = e.builtin,
                          .overridden = e.overridden};
}

// Expects an entry that has been through Normalize, since it compares and tests the fields without
// trimming them; only the path id is trimmed here. An empty Error means the entry is valid.
Error ValidateEntry(std::string_view path_id, const PromptEntry& entry) {
  const std::string id = Trimmed(path_id);
  if (!IsSafeIdentifier(id)) return Errorf("%w: prompt entry id is required", ErrInvalidPrompt());
  // The path id has passed the identifier check above, so equality is enough to prove that the
  // entry's own id has the right shape too.
  if (entry.id != id) {
    return Errorf("%w: prompt entry id must match path id %q", ErrInvalidPrompt(), id);
  }
  if (entry.name.empty()) return Errorf("%w: name is required", ErrInvalidPrompt());
  if (!IsSafeCategory(entry.category)) return Errorf("%w: category is invalid", ErrInvalidPrompt());
  // The type may be left empty; if given it must be "image" or "video".
  if (!entry.type.empty() && !IsSupportedType(entry.type)) {
    return Errorf("%w: unsupported prompt type %q", ErrInvalidPrompt(), entry.type);
  }
  if (entry.prompt.empty()) return Errorf("%w: prompt is required", ErrInvalidPrompt());
  return Error();
}

// Works on a normalised category. The pack comes first because a category cannot exist outside
// one.
Error ValidateCategory(const PromptCategory& category) {
  if (category.pack_id.empty()) {
    return Errorf("%w: local pack id is required", ErrInvalidCategory());
  }
  if (!IsSafeCategory(category.id)) {
    return Errorf("%w: category id is invalid", ErrInvalidCategory());
  }
  if (!IsSafeCategory(category.label)) {
    return Errorf("%w: category label is invalid", ErrInvalidCategory());
  }
  return Error();
}

// Trims both criteria, since entries are compared in trimmed form. An empty criterion stays empty
// and restricts nothing; unlike in an entry, it is not replaced by the default category. An
// unknown type is an error rather than an empty list.
Result<Filter> ValidFilter(const Filter& raw) {
  Filter filter{.category = Trimmed(raw.category), .type = Trimmed(raw.type)};
  if (!filter.category.empty() && !IsSafeCategory(filter.category)) {
    return Errorf("%w: category is invalid", ErrInvalidPrompt());
  }
  if (!filter.type.empty() && !IsSupportedType(filter.type)) {
    return Errorf("%w: unsupported prompt type %q", ErrInvalidPrompt(), filter.type);
  }
  return filter;
}

// The pack service's not-found and read-only errors in the library's words.
Error Translate(const Error& err, std::string_view id) {
  if (Is(err, promptpacks::ErrEntryNotFound())) {
    return Errorf("%w: %s", ErrPromptNotFound(), std::string(id));
  }
  if (Is(err, promptpacks::ErrPackReadOnly())) {
    return Errorf("%w: %s", ErrPackagePromptReadOnly(), std::string(id));
  }
  // Other errors go through unchanged, so callers can still recognise them with Is.
  return err;
}

// Lets generation read prompts through its own interface without knowing the library. It shares
// ownership of the service, which therefore lives at least as long as this source. Lookup errors
// are passed on as the library gives them.
class LibraryPromptSource : public generation::inputs::ProjectPromptSource {
 public:
  explicit LibraryPromptSource(std::shared_ptr<const Service> library)
      : library_(std::move(library)) {}
  Result<generation::inputs::PromptEntry> Get(const Context& ctx,
                                              std::string_view entry_id) override {
    PLUVO_ASSIGN_OR_RETURN(PromptEntry entry, library_->Get(ctx, entry_id));
    return ForGeneration(std::move(entry));
  }
  Result<generation::inputs::PromptEntry> GetForProject(const Context& ctx,
                                                        std::string_view project_id,
                                                        std::string_view entry_id) override {
    PLUVO_ASSIGN_OR_RETURN(PromptEntry entry, library_->GetForProject(ctx, project_id, entry_id));
    return ForGeneration(std::move(entry));
  }

 private:
  // Keeps the text and the package it came from and drops the library's own fields, such as
  // category, type and the flags. The entry is taken by value so that its strings can be moved
  // out.
  static generation::inputs::PromptEntry ForGeneration(PromptEntry entry) {
    return {.id = std::move(entry.id),
            .name = std::move(entry.name),
            .prompt = std::move(entry.prompt),
            .source_package_id = std::move(entry.source_package_id),
            .source_release_id = std::move(entry.source_release_id)};
  }
  std::shared_ptr<const Service> library_;
};

}  // namespace

// Each sentinel is built on first use and lives until the program ends, so other static objects
// may use it during start-up. Callers wrap it with %w, which keeps it and its kind recognisable
// under a message that names the entry.
const Error& ErrInvalidPrompt() {
  static const Error e = Sentinel("invalid prompt entry", ErrorKind::kInvalidInput);
  return e;
}
const Error& ErrInvalidCategory() {
  static const Error e = Sentinel("invalid prompt category", ErrorKind::kInvalidInput);
  return e;
}
const Error& ErrPromptNotFound() {
  static const Error e = Sentinel("prompt entry not found", ErrorKind::kNotFound);
  return e;
}
const Error& ErrPromptExists() {
  static const Error e = Sentinel("prompt entry already exists", ErrorKind::kConflict);
  return e;
}
const Error& ErrCategoryExists() {
  static const Error e = Sentinel("prompt category already exists", ErrorKind::kConflict);
  return e;
}
const Error& ErrPackagePromptReadOnly() {
  static const Error e = Sentinel("package prompt entry cannot be deleted", ErrorKind::kDenied);
  return e;
}

// Takes a failure from start-up as a value instead of refusing to be built; Ready then returns it
// from each operation.
Service::Service(std::shared_ptr<const promptpacks::PromptPackService> store, Error init_error,
                 std::shared_ptr<const projectpackscope::Resolver> scopes)
    : store_(std::move(store)), init_error_(std::move(init_error)), scopes_(std::move(scopes)) {}

// Must come before any use of store_, which may be null. The start-up error is reported first
// because it tells more than the missing store does.
Error Service::Ready() const {
  if (init_error_) return init_error_;
  if (!store_) return Error("prompt library store is nil");
  return Error();
}

// Tells "no limit" apart from "limited to nothing". Without a project or a resolver the result is
// nullopt and callers ask for all packs. With both, it is the project's list, and an empty list is
// passed on as such. Callers must therefore test whether the optional is set, not whether the
// vector is empty.
Result<std::optional<std::vector<std::string>>> Service::ScopedPackIDs(
    const Context& ctx, std::string_view project_id) const {
  const std::string id = Trimmed(project_id);
  if (id.empty() || !scopes_) return std::optional<std::vector<std::string>>();
  // A failed lookup ends the call; falling back to nullopt would show the project packs outside
  // its scope.
  PLUVO_ASSIGN_OR_RETURN(projectpackscope::Scope scope, scopes_->Resolve(ctx, id));
  return std::optional<std::vector<std::string>>(std::move(scope.effective_pack_ids));
}

Result<std::vector<PromptEntry>> Service::List(const Context& ctx, const Filter& filter) const {
  return ListForProject(ctx, "", filter);
}

// An empty project id means the whole library. The filter is validated before the store is asked,
// so a bad filter costs no lookup.
Result<std::vector<PromptEntry>> Service::ListForProject(const Context& ctx,
                                                         std::string_view project_id,
                                                         const Filter& raw_filter) const {
  PLUVO_TRY(Ready());
  PLUVO_ASSIGN_OR_RETURN(Filter filter, ValidFilter(raw_filter));
  PLUVO_ASSIGN_OR_RETURN(auto pack_ids, ScopedPackIDs(ctx, project_id));
  PLUVO_ASSIGN_OR_RETURN(std::vector<promptpacks::Entry> entries,
                         pack_ids ? store_->ListEntriesForPackIDs(ctx, kKindPrompt, *pack_ids)
                                  : store_->ListEntries(ctx, kKindPrompt));
  std::vector<PromptEntry> out;
  for (const promptpacks::Entry& e : entries) {
    PromptEntry entry = FromPackEntry(e);
    // Compares after normalisation, so an entry stored without a category is found under the
    // default category.
    if (!filter.category.empty() && entry.category != filter.category) continue;
    if (!filter.type.empty() && entry.type != filter.type) continue;
    out.push_back(std::move(entry));
  }
  // Orders by category, type, builtin before user-made, name and id. The category text follows its
  // rank because ids of rank 99 would otherwise be mixed together. "!builtin" is used since false
  // sorts before true. Tuples of views avoid copying strings in each comparison, and both sides
  // must list the same keys in the same order.
  std::stable_sort(out.begin(), out.end(), [](const PromptEntry& a, const PromptEntry& b) {
    return std::make_tuple(CategoryOrder(a.category), std::string_view(a.category),
                           TypeOrder(a.type), !a.builtin, std::string_view(a.name),
                           std::string_view(a.id)) <
           std::make_tuple(CategoryOrder(b.category), std::string_view(b.category),
                           TypeOrder(b.type), !b.builtin, std::string_view(b.name),
                           std::string_view(b.id));
  });
  return out;
}

Result<std::vector<PromptEntryIndex>> Service::ListBrowsable(const Context& ctx,
                                                             const Filter& filter) const {
  return ListBrowsableForProject(ctx, "", filter);
}

// Takes filter, scope and order from ListForProject, so both lists show the same entries in the
// same sequence.
Result<std::vector<PromptEntryIndex>> Service::ListBrowsableForProject(const Context& ctx,
                                                                       std::string_view project_id,
                                                                       const Filter& filter) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<PromptEntry> entries, ListForProject(ctx, project_id, filter));
  std::vector<PromptEntryIndex> out;
  out.reserve(entries.size());
  for (const PromptEntry& e : entries) out.push_back(IndexOf(e));
  return out;
}

Result<std::vector<PromptCategory>> Service::ListCategories(const Context& ctx) const {
  return ListCategoriesForProject(ctx, "");
}

Result<std::vector<PromptCategory>> Service::ListCategoriesForProject(
    const Context& ctx, std::string_view project_id) const {
  PLUVO_TRY(Ready());
  PLUVO_ASSIGN_OR_RETURN(auto pack_ids, ScopedPackIDs(ctx, project_id));
  PLUVO_ASSIGN_OR_RETURN(
      std::vector<promptpacks::Category> categories,
      pack_ids ? store_->ListCategoriesForPackIDs(ctx, *pack_ids) : store_->ListCategories(ctx));
  std::vector<PromptCategory> out;
  for (const promptpacks::Category& c : categories) out.push_back(FromPackCategory(c));
  // Builtin status ranks above the label here, so among categories without a fixed place the
  // user's own come last.
  std::stable_sort(out.begin(), out.end(), [](const PromptCategory& a, const PromptCategory& b) {
    return std::make_tuple(CategoryOrder(a.id), !a.builtin, std::string_view(a.label),
                           std::string_view(a.id)) <
           std::make_tuple(CategoryOrder(b.id), !b.builtin, std::string_view(b.label),
                           std::string_view(b.id));
  });
  return out;
}

Result<PromptEntry> Service::Get(const Context& ctx, std::string_view id) const {
  return GetForProject(ctx, "", id);
}

// The id is trimmed but its shape is not checked; one that no entry can have is left for the store
// to answer.
Result<PromptEntry> Service::GetForProject(const Context& ctx, std::string_view project_id,
                                           std::string_view raw_id) const {
  PLUVO_TRY(Ready());
  const std::string id = Trimmed(raw_id);
  PLUVO_ASSIGN_OR_RETURN(auto pack_ids, ScopedPackIDs(ctx, project_id));
  Result<promptpacks::Entry> entry =
      pack_ids ? store_->GetEntryForPackIDs(ctx, kKindPrompt, id, *pack_ids)
               : store_->GetEntry(ctx, kKindPrompt, id);
  // Only the not-found error is reworded, with the id added; any other store error is returned
  // untouched.
  if (!entry.ok()) {
    if (Is(entry.error(), promptpacks::ErrEntryNotFound())) {
      return Errorf("%w: %s", ErrPromptNotFound(), id);
    }
    return entry.error();
  }
  return FromPackEntry(*entry);
}

// The browsable lists omit the body, but this returns the complete entry, the same as Get does.
Result<PromptEntry> Service::GetBrowsable(const Context& ctx, std::string_view id) const {
  return GetForProject(ctx, "", id);
}

Result<PromptEntry> Service::GetBrowsableForProject(const Context& ctx, std::string_view project_id,
                                                    std::string_view id) const {
  return GetForProject(ctx, project_id, id);
}

// Adds a category to the user's side of one pack. Source and builtin are overwritten whatever the
// caller sent, so a request cannot pass its category off as a packaged one.
Result<PromptCategory> Service::CreateCategory(const Context& ctx,
                                               const PromptCategory& raw) const {
  PLUVO_TRY(Ready());
  PromptCategory category = Normalize(raw);
  category.source = std::string(promptpacks::kSourceUser);
  category.builtin = false;
  PLUVO_TRY(ValidateCategory(category));
  PLUVO_ASSIGN_OR_RETURN(std::vector<promptpacks::Category> existing,
                         store_->ListCategoriesForPackIDs(ctx, {category.pack_id}));
  // Within a pack both the id and the label must be new. If the pack has the id "style" with the
  // label "风格", a request giving only that label gets the id "风格" and is still refused, by its
  // label. The stored values are trimmed for the comparison because the new ones are.
  for (const promptpacks::Category& c : existing) {
    if (c.pack_id == category.pack_id &&
        (Trimmed(c.id) == category.id || Trimmed(c.label) == category.label)) {
      return Errorf("%w: %s", ErrCategoryExists(), category.id);
    }
  }
  PLUVO_ASSIGN_OR_RETURN(
      promptpacks::Category created,
      store_->CreateCategory(ctx, promptpacks::Category{.id = category.id,
                                                        .pack_id = category.pack_id,
                                                        .label = category.label,
                                                        .order = 0,
                                                        .source = category.source,
                                                        .builtin = false}));
  return FromPackCategory(created);
}

// Does nothing if the pack already has the category, so a save can call it each time. It uses the
// store without calling Ready, which its callers must have done.
Error Service::EnsureUserCategory(const Context& ctx, std::string_view raw_pack_id,
                                  std::string_view raw_category_id) const {
  const std::string pack_id = Trimmed(raw_pack_id);
  if (pack_id.empty()) return Errorf("%w: local pack id is required", ErrInvalidPrompt());
  const std::string category_id = Trimmed(raw_category_id);
  PLUVO_ASSIGN_OR_RETURN(std::vector<promptpacks::Category> existing,
                         store_->ListCategoriesForPackIDs(ctx, {pack_id}));
  for (const promptpacks::Category& c : existing) {
    if (c.pack_id == pack_id && Trimmed(c.id) == category_id) return Error();
  }
  // A category made on the way gets its label from its id: "extra" is labelled "其他", an unknown id
  // is its own label. CreateCategory applies its own checks.
  return CreateCategory(ctx, PromptCategory{.id = category_id,
                                            .label = CategoryLabelForID(category_id),
                                            .pack_id = pack_id})
      .error();
}

// Validation stands before EnsureUserCategory, so an entry refused for its id, name, type or text
// leaves no new category behind.
Result<PromptEntry> Service::Create(const Context& ctx, const PromptEntry& raw) const {
  PLUVO_TRY(Ready());
  PromptEntry entry = Normalize(raw);
  entry.source = std::string(promptpacks::kSourceUser);
  // There is no separate path id on creation, so the entry's own id is passed for both and the
  // matching rule is met by itself; the id's shape is still checked.
  PLUVO_TRY(ValidateEntry(entry.id, entry));
  // The id becomes the entry's slug: one the pack rules refuse would make every later save
  // of the whole pack fail.
  if (!promptpacks::ValidPromptSlug(entry.id)) {
    return Errorf("%w: prompt entry id is required", ErrInvalidPrompt());
  }
  PLUVO_TRY(EnsureUserCategory(ctx, entry.pack_id, entry.category));
  Result<promptpacks::Entry> created = store_->CreateEntry(ctx, kKindPrompt, ToPackEntry(entry));
  if (!created.ok()) {
    // A clash of ids gets the library's own conflict error; Translate does not know this case and
    // would hand on the store's.
    if (Is(created.error(), promptpacks::ErrEntryExists())) {
      return Errorf("%w: %s", ErrPromptExists(), entry.id);
    }
    return Translate(created.error(), entry.id);
  }
  return FromPackEntry(*created);
}

Result<PromptEntry> Service::Update(const Context& ctx, std::string_view raw_id,
                                    const PromptEntry& raw) const {
  PLUVO_TRY(Ready());
  const std::string id = Trimmed(raw_id);
  PromptEntry entry = raw;
  // The body may omit the id and then takes the one from the path. With the path id "a", a body id
  // of " a " also passes after trimming, while "b" is refused. This has to happen before
  // ValidateEntry, which demands that both agree.
  if (Trimmed(entry.id).empty()) entry.id = id;
  entry = Normalize(std::move(entry));
  entry.source = std::string(promptpacks::kSourceUser);
  PLUVO_TRY(ValidateEntry(id, entry));
  PLUVO_TRY(EnsureUserCategory(ctx, entry.pack_id, entry.category));
  Result<promptpacks::Entry> saved = store_->SaveEntry(ctx, kKindPrompt, id, ToPackEntry(entry));
  if (!saved.ok()) return Translate(saved.error(), id);
  return FromPackEntry(*saved);
}

// Returns the entry as the store answers after the reset, so the caller can show the resulting
// text and flags without a second read.
Result<PromptEntry> Service::Reset(const Context& ctx, std::string_view raw_id) const {
  PLUVO_TRY(Ready());
  const std::string id = Trimmed(raw_id);
  Result<promptpacks::Entry> reset = store_->ResetEntry(ctx, kKindPrompt, id);
  if (!reset.ok()) return Translate(reset.error(), id);
  return FromPackEntry(*reset);
}

// Deleting hides the entry through the store, and a store error is reworded with the trimmed id.
Error Service::Delete(const Context& ctx, std::string_view raw_id) const {
  PLUVO_TRY(Ready());
  const std::string id = Trimmed(raw_id);
  Error err = store_->HideEntry(ctx, kKindPrompt, id);
  return err ? Translate(err, id) : Error();
}

// A null library gives a null source, so the caller must test the result before using it.
std::shared_ptr<generation::inputs::ProjectPromptSource> NewPromptSource(
    std::shared_ptr<const Service> library) {
  if (!library) return nullptr;
  return std::make_shared<LibraryPromptSource>(std::move(library));
}

}  // namespace pluvo::service::promptlibrary
