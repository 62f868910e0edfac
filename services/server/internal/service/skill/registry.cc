/*
 * Turns SKILL.md documents, a YAML front matter followed by a body, into prompt pack entries of
 * kind "skill" and back. A write parses and checks the document, converts it to an entry, hands
 * that to the store and builds its answer from the entry the store returns. Reads take only the
 * way back, and listings stop at the metadata. Store errors for missing, existing and read-only
 * entries are turned into this package's own errors, and a not-found error carries a fresh listing
 * of the skills that do exist. Nothing is cached between calls.
 */
#include "services/server/internal/service/skill/registry.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/yaml.h"
#include "packages/base/yaml_writer.h"
#include "services/server/internal/service/promptpacks/archive/archive.h"

namespace pluvo::service::skill {
namespace {

using promptpacks::Entry;
constexpr std::string_view kKind = "skill";

std::string Trimmed(std::string_view text) { return std::string(strings::TrimSpace(text)); }

// CR LF becomes LF, the text is trimmed and ends with exactly one LF (empty stays empty).
std::string NormalizeText(std::string_view text) {
  // Line ends are converted first because SplitFrontmatter looks for LF only: a document that
  // starts with "---\r\n" would otherwise count as having no front matter.
  std::string out = Trimmed(strings::ReplaceAll(text, "\r\n", "\n"));
  if (!out.empty()) out.push_back('\n');
  return out;
}

Error StoreNil() { return Error("skill registry store is nil"); }

// Forwards each call unchanged to the prompt pack service. It implements the scoped interface and
// not just PackStore, which is what lets the cast in Scoped succeed and the ForPackIDs methods
// work.
class PromptPackStore final : public ScopedPackStore {
 public:
  explicit PromptPackStore(std::shared_ptr<const promptpacks::PromptPackService> packs)
      : packs_(std::move(packs)) {}
  Result<Entry> CreateEntry(const Context& ctx, std::string_view kind, Entry entry) const override {
    return packs_->CreateEntry(ctx, kind, std::move(entry));
  }
  Error DeleteEntry(const Context& ctx, std::string_view kind,
                    std::string_view slug) const override {
    return packs_->DeleteEntry(ctx, kind, slug);
  }
  Result<Entry> GetEntry(const Context& ctx, std::string_view kind,
                         std::string_view slug) const override {
    return packs_->GetEntry(ctx, kind, slug);
  }
  Error HideEntry(const Context& ctx, std::string_view kind, std::string_view slug) const override {
    return packs_->HideEntry(ctx, kind, slug);
  }
  Result<std::vector<Entry>> ListEntries(const Context& ctx, std::string_view kind) const override {
    return packs_->ListEntries(ctx, kind);
  }
  Result<Entry> ResetEntry(const Context& ctx, std::string_view kind,
                           std::string_view slug) const override {
    return packs_->ResetEntry(ctx, kind, slug);
  }
  Result<Entry> SaveEntry(const Context& ctx, std::string_view kind, std::string_view slug,
                          Entry entry) const override {
    return packs_->SaveEntry(ctx, kind, slug, std::move(entry));
  }
  Result<Entry> GetEntryForPackIDs(const Context& ctx, std::string_view kind, std::string_view slug,
                                   const std::vector<std::string>& pack_ids) const override {
    return packs_->GetEntryForPackIDs(ctx, kind, slug, pack_ids);
  }
  Result<std::vector<Entry>> ListEntriesForPackIDs(
      const Context& ctx, std::string_view kind,
      const std::vector<std::string>& pack_ids) const override {
    return packs_->ListEntriesForPackIDs(ctx, kind, pack_ids);
  }

 private:
  std::shared_ptr<const promptpacks::PromptPackService> packs_;
};

// Trims keys and values and drops blank keys.
std::map<std::string, std::string> NormalizeHint(const std::map<std::string, std::string>& hint) {
  // Keys that become equal by trimming collapse into one, and the last in map order wins: {" a":
  // "1", "a": "2"} gives {"a": "2"}, since the blank sorts first.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : hint) {
    std::string k = Trimmed(key);
    if (k.empty()) continue;
    out[k] = Trimmed(value);
  }
  return out;
}

// A JSON value as text: strings as they are, anything else in its JSON form.
std::string ValueText(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Metadata that is not an object, a missing key and a null all read as empty. Other types are
// turned into text, so a template_id stored as the number 7 reads as "7".
std::string MetadataString(const nlohmann::json& metadata, const char* key) {
  if (!metadata.is_object()) return "";
  auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return "";
  return Trimmed(ValueText(*it));
}

std::map<std::string, std::string> MetadataStringMap(const nlohmann::json& metadata,
                                                     const char* key) {
  std::map<std::string, std::string> out;
  if (!metadata.is_object()) return out;
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_null()) continue;
    // String values keep their surrounding blanks here; RawFromSkill trims them later through
    // NormalizeHint. Null values are dropped, not turned into the text "null".
    out[k] = v.is_string() ? v.get<std::string>() : Trimmed(ValueText(v));
  }
  return out;
}

// The skill's name is the entry's slug, not its name field. An entry counts as overridden only
// when its source is "user" and it also says what it was overridden from; either alone is not
// enough.
SkillMeta MetaFromEntry(const Entry& entry) {
  return SkillMeta{
      .name = entry.slug,
      .title = entry.title,
      .description = entry.description,
      .source = entry.source,
      .overridden = entry.source == "user" && !entry.overridden_from.empty(),
      .template_id = MetadataString(entry.metadata, "template_id"),
      .hint = MetadataStringMap(entry.metadata, "hint"),
      .pack_id = entry.pack_id,
      .release_id = entry.release_id,
      .source_package_id = entry.source_package_id,
      .source_release_id = entry.source_release_id,
  };
}

// The SKILL.md text of a skill: its front matter rewritten as block YAML, then the body.
std::string RawFromSkill(const Skill& skill) {
  // document_category is kept inside the hint but written as a top-level key: a hint of
  // {document_category: report, tone: formal} comes out as "document_category: report" plus a hint
  // with only tone. ParseDocument folds it back, so the two must change together.
  std::map<std::string, std::string> hint = NormalizeHint(skill.hint);
  std::string category;
  if (auto it = hint.find("document_category"); it != hint.end()) {
    category = it->second;
    hint.erase(it);
  }
  // An ordered object keeps the keys as inserted, name first; a plain nlohmann::json would sort
  // them by name. Name and description are written even when empty, as ParseDocument requires
  // both, while the optional keys are left out.
  nlohmann::ordered_json front = nlohmann::ordered_json::object();
  front["name"] = skill.name;
  if (!skill.title.empty()) front["title"] = skill.title;
  front["description"] = skill.description;
  if (!category.empty()) front["document_category"] = category;
  if (!skill.template_id.empty()) front["template_id"] = skill.template_id;
  if (!hint.empty()) {
    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    for (const auto& [k, v] : hint) h[k] = v;
    front["hint"] = std::move(h);
  }
  Result<std::string> yaml_text = yaml::Write(front);
  // Only text that is not UTF-8 fails; the stored fields then show without a front matter.
  std::string text = yaml_text.ok() ? Trimmed(*yaml_text) : "";
  return "---\n" + text + "\n---\n" + skill.content;
}

// The raw text is rebuilt from the stored fields, so after a save it can differ from what was
// submitted: YAML comments and front matter keys that ParseDocument does not read are gone.
Skill SkillFromEntry(const Entry& entry) {
  Skill skill;
  // Fills only the SkillMeta part of the skill. The content has to be set next, before
  // RawFromSkill, which appends it to the front matter.
  static_cast<SkillMeta&>(skill) = MetaFromEntry(entry);
  skill.content = NormalizeText(entry.body);
  skill.raw = RawFromSkill(skill);
  return skill;
}

// Leaves source, pack and release fields at their defaults; CreateInPack adds the pack id itself.
// What is not copied here does not reach the store.
Entry EntryFromSkill(const Skill& skill) {
  Entry entry{.kind = std::string(kKind),
              .slug = skill.name,
              .name = skill.name,
              .title = skill.title,
              .description = skill.description,
              .body = skill.content};
  nlohmann::json metadata = nlohmann::json::object();
  if (!skill.hint.empty()) metadata["hint"] = skill.hint;
  if (!Trimmed(skill.template_id).empty()) metadata["template_id"] = Trimmed(skill.template_id);
  // Without a hint or template id the entry's metadata stays at its default, not set to an empty
  // object.
  if (!metadata.empty()) entry.metadata = std::move(metadata);
  return entry;
}

Error Invalid(std::string_view detail) { return Errorf("%w: %s", ErrInvalidSkill(), detail); }

struct Split {
  std::string front;
  std::string body;
};

// For "---\nname: a\n---\nBody", rest starts at "name: a" and the marker is found at offset 7. The
// front is then "name: a", and the body starts 4 characters after the marker's LF, at "\nBody",
// and loses that one LF.
Result<Split> SplitFrontmatter(std::string_view raw) {
  std::string_view text = strings::TrimSpace(raw);
  if (!strings::HasPrefix(text, "---\n")) return Invalid("frontmatter block is required");
  std::string_view rest = text.substr(4);
  // The first later line that begins with --- closes the block, so the front matter cannot hold
  // such a line itself, while the body may: the search stops before it.
  size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return Invalid("frontmatter closing marker is required");
  std::string_view body = rest.substr(end + 4);
  if (strings::HasPrefix(body, "\n")) body.remove_prefix(1);
  return Split{std::string(rest.substr(0, end)), std::string(body)};
}

// A missing key is not an error here; ParseDocument decides afterwards which fields must not be
// empty.
Result<std::string> FrontText(const yaml::Node& front, std::string_view key) {
  const yaml::Node* node = front.Find(key);
  if (node == nullptr) return std::string();
  return yaml::DecodeString(*node);
}

Result<Skill> ParseDocument(std::string_view raw_in, std::string_view source) {
  Skill skill;
  skill.raw = NormalizeText(raw_in);
  PLUVO_ASSIGN_OR_RETURN(Split split, SplitFrontmatter(skill.raw));
  Result<yaml::Node> front = yaml::Parse(split.front);
  // decode_err holds the first failure of parsing, shape or field decoding, and the steps below
  // run only while it is empty. That also guards *front, which may be read only if the parse
  // succeeded. The failures all meet in the one "parsing frontmatter" error further down.
  Error decode_err = front.ok() ? yaml::ExpectMapping(*front, "skillFrontmatter") : front.error();
  std::string name, title, description, category, template_id;
  std::map<std::string, std::string> hint;
  if (!decode_err) {
    struct Field {
      const char* key;
      std::string* out;
    } fields[] = {{"name", &name},
                  {"title", &title},
                  {"description", &description},
                  {"document_category", &category},
                  {"template_id", &template_id}};
    // A new text key needs a row here, and a place in RawFromSkill, EntryFromSkill and
    // MetaFromEntry as well, or it is lost on the way through the store.
    for (const Field& f : fields) {
      Result<std::string> value = FrontText(*front, f.key);
      if (!value.ok()) {
        decode_err = value.error();
        break;
      }
      *f.out = Trimmed(*value);
    }
  }
  if (!decode_err) {
    if (const yaml::Node* h = front->Find("hint"); h != nullptr) {
      decode_err = yaml::ExpectMapping(*h, "map[string]string");
      if (!decode_err) {
        for (const yaml::MapEntry& pair : h->entries) {
          // One value that does not decode as a string fails the whole document; hints are not
          // skipped one by one.
          Result<std::string> value = yaml::DecodeString(pair.value);
          if (!value.ok()) {
            decode_err = value.error();
            break;
          }
          hint[pair.key] = *value;
        }
      }
    }
  }
  if (decode_err) return Errorf("%w: parsing frontmatter: %w", ErrInvalidSkill(), decode_err);
  if (!promptpacks::archive::IsSafeSkillName(name)) return Invalid("frontmatter name is required");
  if (description.empty()) return Invalid("frontmatter description is required");
  hint = NormalizeHint(hint);
  // Set after the hint is normalised, so the top-level key wins: with "document_category: report"
  // and a hint entry document_category of "memo", "report" is kept. Without the top-level key the
  // hint's own entry stays.
  if (!category.empty()) hint["document_category"] = category;
  skill.name = name;
  skill.title = title;
  skill.description = description;
  skill.source = std::string(source);
  skill.template_id = template_id;
  skill.hint = std::move(hint);
  skill.content = NormalizeText(split.body);
  return skill;
}

std::vector<SkillMeta> MetasOf(const std::vector<Entry>& entries) {
  std::vector<SkillMeta> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(MetaFromEntry(e));
  // Sorts by name alone; being stable, it leaves entries with equal names in the order the store
  // gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const SkillMeta& a, const SkillMeta& b) { return a.name < b.name; });
  return out;
}

// Gives null if the store is absent or has no pack scopes. The pointer is borrowed and stays valid
// only while the shared pointer keeps the store alive.
const ScopedPackStore* Scoped(const std::shared_ptr<const PackStore>& store) {
  return dynamic_cast<const ScopedPackStore*>(store.get());
}

}  // namespace

// The static inside each function is built on the first call, thread-safely, so other static
// initialisers can use these errors without depending on the order in which files are initialised.
#define PLUVO_SKILL_ERROR(fn, text, kind)          \
  const Error& fn() {                              \
    static const Error err = Sentinel(text, kind); \
    return err;                                    \
  }
PLUVO_SKILL_ERROR(ErrInvalidSkill, "invalid skill", ErrorKind::kInvalidInput)
PLUVO_SKILL_ERROR(ErrSkillExists, "skill already exists", ErrorKind::kConflict)
PLUVO_SKILL_ERROR(ErrPackageSkillReadOnly, "package skill is read-only", ErrorKind::kDenied)
PLUVO_SKILL_ERROR(ErrSkillNotFound, "skill not found", ErrorKind::kNotFound)
#undef PLUVO_SKILL_ERROR

Error MakeNotFoundError(std::string name, std::vector<SkillMeta> available) {
  // Only the message gets the clipped name; the payload keeps the full one. For a missing "x" with
  // skills a and b it reads "skill not found: x (available: a, b)". The text is finished before
  // name and available are moved into the payload.
  std::string message = std::string(ErrSkillNotFound().Message()) + ": " + ClipForMessage(name);
  if (!available.empty()) {
    std::vector<std::string> names;
    for (const SkillMeta& m : available) names.push_back(m.name);
    message += " (available: " + strings::JoinStrings(names, ", ") + ")";
  }
  return WithPayload(std::move(message),
                     NotFoundError{.name = std::move(name), .available = std::move(available)},
                     {ErrSkillNotFound()}, ErrorKind::kNotFound);
}

std::shared_ptr<const ScopedPackStore> StoreOver(
    std::shared_ptr<const promptpacks::PromptPackService> packs) {
  // A null service stays a null store, so the registry's own check can answer with an error.
  // Wrapped in an adapter it would pass that check and be called through.
  if (!packs) return nullptr;
  return std::make_shared<PromptPackStore>(std::move(packs));
}

Registry NewRegistry(std::shared_ptr<const promptpacks::PromptPackService> packs) {
  return Registry(StoreOver(std::move(packs)));
}

Registry NewRegistryWithStore(std::shared_ptr<const PackStore> store) {
  return Registry(std::move(store));
}

Result<Skill> ParseRaw(std::string_view name_in, std::string_view raw) {
  const std::string name = Trimmed(name_in);
  if (!promptpacks::archive::IsSafeSkillName(name)) return Invalid("skill name is required");
  PLUVO_ASSIGN_OR_RETURN(Skill skill, ParseDocument(raw, "user"));
  // The entry's slug is taken from the front matter, so without this check a save under one name
  // could write to another skill. Both names are trimmed before they are compared.
  if (skill.name != name) {
    return Errorf("%w: frontmatter name %q must match %q", ErrInvalidSkill(), skill.name, name);
  }
  return skill;
}

Result<std::vector<SkillMeta>> Registry::List(const Context& ctx) const {
  if (!store_) return StoreNil();
  PLUVO_ASSIGN_OR_RETURN(std::vector<Entry> entries, store_->ListEntries(ctx, kKind));
  return MetasOf(entries);
}

Result<std::vector<SkillMeta>> Registry::ListForPackIDs(
    const Context& ctx, const std::vector<std::string>& pack_ids) const {
  if (!store_) return StoreNil();
  const ScopedPackStore* scoped = Scoped(store_);
  // No fallback to List, whose result would ignore pack_ids.
  if (!scoped) return Error("skill registry store does not support project pack scopes");
  PLUVO_ASSIGN_OR_RETURN(std::vector<Entry> entries,
                         scoped->ListEntriesForPackIDs(ctx, kKind, pack_ids));
  return MetasOf(entries);
}

namespace {

// The not-found kind with a fresh listing; a failing listing leaves the list empty.
template <typename ListFn>
Error NotFound(std::string name, ListFn list) {
  // The listing is passed as a callable so that it runs only on this failure path and each caller
  // can choose its scope.
  Result<std::vector<SkillMeta>> available = list();
  return MakeNotFoundError(std::move(name),
                           available.ok() ? std::move(*available) : std::vector<SkillMeta>{});
}

}  // namespace

Result<Skill> Registry::Get(const Context& ctx, std::string_view name_in) const {
  if (!store_) return StoreNil();
  const std::string name = Trimmed(name_in);
  Result<Entry> entry = store_->GetEntry(ctx, kKind, name);
  if (!entry.ok()) {
    if (Is(entry.error(), promptpacks::ErrEntryNotFound())) {
      return NotFound(name, [&] { return List(ctx); });
    }
    return entry.error();
  }
  return SkillFromEntry(*entry);
}

Result<Skill> Registry::GetForPackIDs(const Context& ctx, const std::vector<std::string>& pack_ids,
                                      std::string_view name_in) const {
  if (!store_) return StoreNil();
  const ScopedPackStore* scoped = Scoped(store_);
  if (!scoped) return Error("skill registry store does not support project pack scopes");
  const std::string name = Trimmed(name_in);
  Result<Entry> entry = scoped->GetEntryForPackIDs(ctx, kKind, name, pack_ids);
  if (!entry.ok()) {
    if (Is(entry.error(), promptpacks::ErrEntryNotFound())) {
      // Lists with the same pack ids, so the error offers only skills from the scope that was
      // searched.
      return NotFound(name, [&] { return ListForPackIDs(ctx, pack_ids); });
    }
    return entry.error();
  }
  return SkillFromEntry(*entry);
}

// The same as Get, because the skill it returns already carries the rebuilt document in raw.
Result<Skill> Registry::GetRaw(const Context& ctx, std::string_view name) const {
  return Get(ctx, name);
}

Result<Skill> Registry::Save(const Context& ctx, std::string_view name,
                             std::string_view raw) const {
  if (!store_) return StoreNil();
  // Parsing comes before the store call, so an invalid document changes nothing.
  PLUVO_ASSIGN_OR_RETURN(Skill skill, ParseRaw(name, raw));
  Result<Entry> saved = store_->SaveEntry(ctx, kKind, skill.name, EntryFromSkill(skill));
  if (!saved.ok()) {
    if (Is(saved.error(), promptpacks::ErrEntryNotFound())) {
      return NotFound(skill.name, [&] { return List(ctx); });
    }
    return saved.error();
  }
  // Built from the entry the store returned, not from the parsed skill, so source, pack and
  // release fields are those of the store.
  return SkillFromEntry(*saved);
}

Result<Skill> Registry::Create(const Context& ctx, std::string_view name,
                               std::string_view raw) const {
  return CreateInPack(ctx, name, raw, "");
}

Result<Skill> Registry::CreateInPack(const Context& ctx, std::string_view name,
                                     std::string_view raw, std::string_view pack_id) const {
  if (!store_) return StoreNil();
  PLUVO_ASSIGN_OR_RETURN(Skill skill, ParseRaw(name, raw));
  Entry entry = EntryFromSkill(skill);
  // Create passes an empty id, which leaves the entry without a named pack when it reaches the
  // store.
  entry.pack_id = Trimmed(pack_id);
  Result<Entry> created = store_->CreateEntry(ctx, kKind, std::move(entry));
  if (!created.ok()) {
    if (Is(created.error(), promptpacks::ErrEntryExists())) {
      return Errorf("%w: %s", ErrSkillExists(), skill.name);
    }
    return created.error();
  }
  return SkillFromEntry(*created);
}

Error Registry::Delete(const Context& ctx, std::string_view name_in) const {
  if (!store_) return StoreNil();
  const std::string name = Trimmed(name_in);
  // Deleting goes through HideEntry, not the store's DeleteEntry. On success err is empty, matches
  // neither case below and is returned as it is.
  Error err = store_->HideEntry(ctx, kKind, name);
  if (Is(err, promptpacks::ErrEntryNotFound())) return NotFound(name, [&] { return List(ctx); });
  if (Is(err, promptpacks::ErrPackReadOnly())) {
    return Errorf("%w: %s", ErrPackageSkillReadOnly(), name);
  }
  return err;
}

Result<Skill> Registry::Reset(const Context& ctx, std::string_view name_in) const {
  if (!store_) return StoreNil();
  const std::string name = Trimmed(name_in);
  Result<Entry> entry = store_->ResetEntry(ctx, kKind, name);
  if (!entry.ok()) {
    if (Is(entry.error(), promptpacks::ErrEntryNotFound())) {
      return NotFound(name, [&] { return List(ctx); });
    }
    if (Is(entry.error(), promptpacks::ErrPackReadOnly())) {
      return Errorf("%w: %s", ErrPackageSkillReadOnly(), name);
    }
    return entry.error();
  }
  // Returns the skill as it stands after the reset, so the caller needs no second read.
  return SkillFromEntry(*entry);
}

}  // namespace pluvo::service::skill
