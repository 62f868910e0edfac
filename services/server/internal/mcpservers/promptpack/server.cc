/*
 * Turns an agent's request to read or change a local prompt pack into a checked, canonical form,
 * has the user approve a change on a card, and then writes it to the pack store.
 * ApplyPromptPackChange drives a change: it normalises the input, hashes it, builds the card,
 * waits for the answer and hands ApplyChange to the selection helper as a callback. Hashing comes
 * after normalisation, so inputs that differ only in outer whitespace or omitted defaults share
 * one card. For entry changes the pack revision travels along: ValidateFresh compares it, the
 * card's action carries it, and the save uses it as its base.
 */
#include "services/server/internal/mcpservers/promptpack/server.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/clip.h"
#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/yaml_writer.h"
#include "services/server/internal/mcpservers/selection/action_confirmation.h"
#include "services/server/internal/service/workflow/flow_definition.h"

namespace pluvo::mcpservers::promptpack {
namespace {

namespace packs = service::promptpacks;
namespace sel = service::selections;

// Wording for each outcome of a card. The pending text asks for exactly the same input again
// because a card is found by the fingerprint of the normalised input; a changed input would be a
// different change.
constexpr selection::ConfirmedActionTexts kPromptPackTexts{
    .what = "prompt-pack",
    .pending = "等待页面确认；请用完全相同的输入再次调用本工具。",
    .not_approved = "用户未批准这项技能包变更。",
    .rejected = "用户拒绝了这项技能包变更。",
    .applied = "技能包变更已应用。",
    .unknown = "该确认已被消费，但结果尚未可靠记录；为避免重复写入，服务端不会再次执行。"};

std::string Trimmed(std::string_view s) { return strings::TrimSpaceCopy(s); }

// The argument order is the priority, and the winner comes back trimmed: {"  ", " Plan ", "x"}
// gives "Plan". When all are blank the result is empty.
std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (std::string s = Trimmed(t); !s.empty()) return s;
  }
  return "";
}

// A metadata member when it is text, else empty.
std::string PackMetadataText(const nlohmann::json& metadata, const char* key) {
  if (!metadata.is_object()) return "";
  auto it = metadata.find(key);
  // A member of another type counts as absent, since get<std::string>() throws on it: {"type":7}
  // reads as empty.
  if (it == metadata.end() || !it->is_string()) return "";
  return Trimmed(it->get<std::string>());
}

// Entry bodies are left out, so a list of packs stays small. An entry without a title is shown by
// its name, and without a name by its slug.
PromptPackSummary SummaryOf(const packs::PackContents& contents) {
  PromptPackSummary out{.id = contents.pack.id,
                        .name = contents.pack.name,
                        .version = contents.pack.version,
                        .description = contents.pack.description};
  for (const packs::Entry& e : contents.entries) {
    out.entries.push_back({.id = e.id,
                           .kind = e.kind,
                           .slug = e.slug,
                           .title = FirstNonBlank({e.title, e.name, e.slug})});
  }
  return out;
}

PromptPackContentsOutput ContentsOutputOf(const packs::PackContents& contents) {
  PromptPackContentsOutput out{.pack = SummaryOf(contents)};
  for (const packs::Entry& e : contents.entries) out.entries.push_back(PromptPackEntryOutputOf(e));
  return out;
}

// The metadata a parsed skill is stored with: its hints (document category included) and
// its template id.
nlohmann::json SkillMetadataOf(const service::skill::Skill& skill) {
  // Starting from an empty object means a skill with neither hints nor a template id is stored
  // with {} rather than null.
  nlohmann::json metadata = nlohmann::json::object();
  if (!skill.hint.empty()) {
    nlohmann::json hint = nlohmann::json::object();
    for (const auto& [k, v] : skill.hint) hint[k] = v;
    metadata["hint"] = std::move(hint);
  }
  if (std::string t = Trimmed(skill.template_id); !t.empty()) metadata["template_id"] = t;
  return metadata;
}

// The id follows from pack, kind and slug alone, for example "mine/skill/outline". Two entries of
// the same kind and slug in one pack would therefore collide, which ValidateFresh checks for.
std::string EntryID(std::string_view pack_id, std::string_view kind, std::string_view slug) {
  return std::string(pack_id) + "/" + std::string(kind) + "/" + std::string(slug);
}

// Rewrites an entry into the one form that is hashed, shown and stored, so it has to run before
// the fingerprint is taken. All text is trimmed first; each kind then decides which fields come
// from the caller and which from the parsed content. Nothing is written here.
Result<PromptPackEntryInput> NormalizeEntry(PromptPackEntryInput e) {
  for (std::string* s :
       {&e.kind, &e.slug, &e.name, &e.title, &e.description, &e.category, &e.type, &e.content}) {
    *s = Trimmed(*s);
  }
  // The check follows the trimming, so content made only of spaces is refused as missing.
  if (e.slug.empty() || e.content.empty()) return Error("entry slug and content are required");
  if (e.kind == "flow") {
    PLUVO_ASSIGN_OR_RETURN(service::workflow::FlowDefinition flow,
                           service::workflow::ParseFlowDefinition(e.content));
    // A flow carries its own name inside its definition. It must equal the slug the entry is filed
    // under: name "a" under slug "b" is refused. Both are clipped because they come from the
    // caller and may be very long.
    if (Trimmed(flow.name) != e.slug) {
      return Errorf("flow name %q must match slug %q", ClipForMessage(Trimmed(flow.name)),
                    ClipForMessage(e.slug));
    }
    // The parsed flow is written out again, so the fingerprint and the stored body come from the
    // definition and not from the caller's own text.
    PLUVO_ASSIGN_OR_RETURN(e.content, service::workflow::MarshalFlowDefinition(flow));
    // The caller's title wins over the flow's own, then the caller's name, then the slug. Name and
    // title end up equal, which EntryForWrite relies on when it fills a flow's name from the
    // title.
    e.name = FirstNonBlank({e.title, flow.title, e.name, e.slug});
    e.title = e.name;
    e.description = FirstNonBlank({e.description, flow.description});
    // Only prompts use category and type. Clearing them keeps a stray value from changing the
    // fingerprint of an otherwise identical flow.
    e.category.clear();
    e.type.clear();
    return e;
  }
  if (e.kind == "skill") {
    PLUVO_ASSIGN_OR_RETURN(service::skill::Skill skill,
                           service::skill::ParseRaw(e.slug, e.content));
    // The parsed skill decides name, title and description; what the caller put in those fields is
    // overwritten, so they cannot disagree with the skill's text.
    e.name = skill.name;
    e.title = skill.title;
    e.description = skill.description;
    e.content = skill.raw;
    e.category.clear();
    e.type.clear();
    return e;
  }
  if (e.kind == "prompt") {
    if (e.name.empty()) return Error("prompt name is required");
    // The default is filled in before hashing, so leaving the category out and sending "extra" are
    // the same change with the same card.
    if (e.category.empty()) e.category = "extra";
    return e;
  }
  return Error("entry kind must be skill, prompt, or flow");
}

// Maps a normalised entry to the stored form. The id stays empty here: ApplyChange sets it, since
// a new entry gets a built id and an update keeps the one it was given.
Result<packs::Entry> EntryForWrite(std::string_view pack_id, const PromptPackEntryInput& e) {
  packs::Entry out{.pack_id = std::string(pack_id),
                   .kind = e.kind,
                   .slug = e.slug,
                   .name = e.name,
                   .title = e.title,
                   .description = e.description,
                   .body = e.content,
                   .source = std::string(packs::kSourceUser)};
  if (e.kind == "skill") {
    // The skill is parsed again because the normalised entry holds only its raw text, while the
    // hints and template id that go into the metadata exist only in the parsed form. The body is
    // saved without frontmatter; SkillRawFromEntry puts the two together again on reading.
    PLUVO_ASSIGN_OR_RETURN(service::skill::Skill skill,
                           service::skill::ParseRaw(e.slug, e.content));
    out.name = skill.name;
    out.title = skill.title;
    out.description = skill.description;
    out.body = skill.content;
    out.metadata = SkillMetadataOf(skill);
  } else if (e.kind == "prompt") {
    // A prompt has no separate title in storage: the name is used for both, whatever title the
    // caller sent.
    out.title = e.name;
    out.metadata = nlohmann::json::object();
    out.metadata["category"] = e.category;
    if (!e.type.empty()) out.metadata["type"] = e.type;
  } else {
    out.name = e.title;
  }
  return out;
}

// The base revision a found card's action fingerprint carries, or nullopt when the card
// belongs to another change.
std::optional<std::string> ActionRevision(std::string_view action, std::string_view fingerprint) {
  // An action is either the bare fingerprint, for a new pack, or "fingerprint:revision". With
  // fingerprint "ab12", the action "ab12" gives an empty revision, "ab12:r7" gives "r7", and
  // "ab123:r7" gives nullopt because no colon follows the prefix. "ab12:" also gives nullopt, as
  // at least one character must follow the colon.
  if (action == fingerprint) return std::string();
  if (action.size() > fingerprint.size() + 1 && strings::HasPrefix(action, fingerprint) &&
      action[fingerprint.size()] == ':') {
    return std::string(action.substr(fingerprint.size() + 1));
  }
  return std::nullopt;
}

// What a generated pack id is derived from.
struct StablePackSeed {
  std::string session_id;
  std::string run_id;
  PromptPackDraftInput pack;
  // These keys are part of the hashed JSON, so renaming one changes every generated pack id.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("sessionId", &StablePackSeed::session_id),
      json::Field("runId", &StablePackSeed::run_id), json::Field("pack", &StablePackSeed::pack));
};

}  // namespace

// A change that passed NormalizeAndValidate. The revision is the one read at that moment and stays
// empty for create_pack, where no pack exists yet.
struct PromptPackServer::Normalized {
  PromptPackChangeInput input;
  std::string revision;  // the pack's, for entry changes
};

// Rebuilds a skill's full text from the stored fields, metadata and body, the reverse of what
// EntryForWrite took apart. Hints that are not text are dropped.
std::string SkillRawFromEntry(const packs::Entry& entry) {
  std::map<std::string, std::string> hint;
  if (entry.metadata.is_object()) {
    auto it = entry.metadata.find("hint");
    if (it != entry.metadata.end() && it->is_object()) {
      for (auto h = it->begin(); h != it->end(); ++h) {
        if (h->is_string()) hint[h.key()] = h->get<std::string>();
      }
    }
  }
  std::string category;
  // The document category is stored among the hints but written as its own top-level key. Erasing
  // it from the map keeps it from appearing a second time under "hint".
  if (auto it = hint.find("document_category"); it != hint.end()) {
    category = Trimmed(it->second);
    hint.erase(it);
  }
  const std::string template_id = PackMetadataText(entry.metadata, "template_id");
  // ordered_json keeps the keys in the order they are added, so the name comes first; plain
  // nlohmann::json would sort them alphabetically.
  nlohmann::ordered_json front;
  front["name"] = entry.slug;
  if (!entry.title.empty()) front["title"] = entry.title;
  front["description"] = entry.description;
  if (!category.empty()) front["document_category"] = category;
  if (!template_id.empty()) front["template_id"] = template_id;
  if (!hint.empty()) {
    nlohmann::ordered_json pairs = nlohmann::ordered_json::object();
    for (const auto& [k, v] : hint) pairs[k] = v;
    front["hint"] = std::move(pairs);
  }
  Result<std::string> yaml = yaml::Write(front);
  return "---\n" + Trimmed(yaml.ok() ? *yaml : std::string()) + "\n---\n" + Trimmed(entry.body);
}

PromptPackEntryOutput PromptPackEntryOutputOf(const packs::Entry& entry) {
  PromptPackEntryOutput out{.id = entry.id,
                            .kind = entry.kind,
                            .slug = entry.slug,
                            .name = entry.name,
                            .title = entry.title,
                            .description = entry.description,
                            .content = entry.body};
  if (entry.kind == "skill") {
    out.content = SkillRawFromEntry(entry);
  } else if (entry.kind == "prompt") {
    out.category = PackMetadataText(entry.metadata, "category");
    out.type = PackMetadataText(entry.metadata, "type");
  }
  return out;
}

// Expects a change that was already normalised. On raw input, a stray space in a name would give
// another hash and so another card.
Result<std::string> PromptPackChangeFingerprint(const PromptPackChangeInput& in) {
  Result<std::string> text = json::MarshalChecked(in);
  if (!text.ok()) return Errorf("encoding prompt-pack change fingerprint: %w", text.error());
  return crypto::Sha256Hex(*text);
}

// Each tool handler calls this before anything else, so a server built without a session or run
// can still exist but refuses its calls. The event publisher is not required here. A default
// Error() means success.
Error PromptPackServer::Check() const {
  if (!packs_ || !skills_ || !selections_) {
    return Error("global prompt-pack services are not configured");
  }
  if (Trimmed(config_.session_id).empty() || Trimmed(config_.run_id).empty()) {
    return Error("global prompt-pack mcp requires sessionId and runId");
  }
  return Error();
}

// The source is checked on the pack record before the contents are loaded, so an imported pack's
// entries are not even fetched. The id may come with outer spaces.
Result<packs::PackContents> PromptPackServer::LocalPackContents(const Context& ctx,
                                                                std::string_view pack_id) const {
  const std::string id = Trimmed(pack_id);
  if (id.empty()) return Error("packId is required");
  PLUVO_ASSIGN_OR_RETURN(packs::Pack pack, packs_->GetPack(ctx, id));
  if (pack.source != packs::kSourceLocal) {
    return Error("only local authoring packs are available to the global Agent");
  }
  return packs_->GetPackContents(ctx, id);
}

Result<PromptPackListOutput> PromptPackServer::ListPromptPacks(const Context& ctx,
                                                               PromptPackListInput) const {
  PLUVO_TRY(Check());
  PLUVO_ASSIGN_OR_RETURN(std::vector<packs::Pack> listed, packs_->ListPacks(ctx));
  PromptPackListOutput out;
  for (const packs::Pack& pack : listed) {
    // Other packs are skipped silently here, whereas asking for one by id through
    // LocalPackContents is an error.
    if (pack.source != packs::kSourceLocal) continue;
    PLUVO_ASSIGN_OR_RETURN(packs::PackContents contents, packs_->GetPackContents(ctx, pack.id));
    out.packs.push_back(SummaryOf(contents));
  }
  return out;
}

Result<PromptPackContentsOutput> PromptPackServer::GetPromptPack(const Context& ctx,
                                                                 PromptPackGetInput in) const {
  PLUVO_TRY(Check());
  PLUVO_ASSIGN_OR_RETURN(packs::PackContents contents, LocalPackContents(ctx, in.pack_id));
  return ContentsOutputOf(contents);
}

// Hashes session, run and metadata, and keeps 24 of the 64 hex digits. The metadata is hashed as
// given, so the caller must trim it and fill in the version first; otherwise a retry spelled with
// an extra space would get another id.
std::string PromptPackServer::StableGlobalPackID(const PromptPackDraftInput& pack) const {
  const std::string text = json::Marshal(StablePackSeed{
      .session_id = Trimmed(config_.session_id), .run_id = Trimmed(config_.run_id), .pack = pack});
  return "local.pluvi." + crypto::Sha256Hex(text).substr(0, 24);
}

// Checks the shape of the request, normalises it and reads the pack's revision, without writing.
// The order of steps matters: defaults and generated values must be in place when the caller
// hashes the result.
Result<PromptPackServer::Normalized> PromptPackServer::NormalizeAndValidate(
    const Context& ctx, PromptPackChangeInput in) const {
  in.operation = Trimmed(in.operation);
  in.pack_id = Trimmed(in.pack_id);
  in.entry_id = Trimmed(in.entry_id);
  // Negative timeouts are all treated as 0.
  if (in.timeout_seconds < 0) in.timeout_seconds = 0;
  if (in.operation == "create_pack") {
    if (!in.pack || in.entry || !in.entry_id.empty()) {
      return Error("create_pack requires pack metadata only");
    }
    PromptPackDraftInput& p = *in.pack;
    for (std::string* s : {&p.name, &p.version, &p.author, &p.description}) *s = Trimmed(*s);
    if (p.name.empty()) return Error("pack name is required");
    if (p.version.empty()) p.version = "1.0.0";
    // This comes after the trimming and the default version, because the id is derived from them.
    // Storing it in the input makes the fingerprint cover the id as well.
    if (in.pack_id.empty()) in.pack_id = StableGlobalPackID(p);
    return Normalized{.input = std::move(in)};
  }
  if (in.operation == "create_entry" || in.operation == "update_entry") {
    if (in.pack || !in.entry) return Errorf("%s requires one complete entry", in.operation);
    // This one snapshot serves both the search for the update's target and the revision returned
    // below, so the two belong to the same state of the pack.
    PLUVO_ASSIGN_OR_RETURN(packs::PackContents contents, LocalPackContents(ctx, in.pack_id));
    PLUVO_ASSIGN_OR_RETURN(*in.entry, NormalizeEntry(std::move(*in.entry)));
    if (in.operation == "create_entry") {
      if (!in.entry_id.empty()) return Error("create_entry must not provide entryId");
    } else {
      if (in.entry_id.empty()) return Error("update_entry requires entryId");
      const packs::Entry* target = nullptr;
      for (const packs::Entry& e : contents.entries) {
        if (e.id == in.entry_id) target = &e;
      }
      if (target == nullptr)
        return Errorf("prompt pack entry not found: %s", ClipForMessage(in.entry_id));
      if (target->linked) return Error("linked prompt pack entries cannot be modified");
      // Ids are built from kind and slug, so an update may not change either; the id would no
      // longer describe its entry.
      if (target->kind != in.entry->kind || target->slug != in.entry->slug) {
        return Error("entry kind and slug must match the selected target");
      }
    }
    return Normalized{.input = std::move(in), .revision = contents.revision};
  }
  return Errorf("unsupported prompt-pack operation %q", ClipForMessage(in.operation));
}

// Given to ConfirmAction as a callback. It reads the store again instead of relying on what
// NormalizeAndValidate saw earlier.
Error PromptPackServer::ValidateFresh(const Context& ctx, const Normalized& change) const {
  const PromptPackChangeInput& in = change.input;
  if (in.operation == "create_pack") {
    Result<packs::Pack> existing = packs_->GetPack(ctx, in.pack_id);
    if (existing.ok()) return Errorf("prompt pack already exists: %s", in.pack_id);
    // Here a failed lookup is the good case, but only when the pack is truly not found. Any other
    // store error is passed on, so a database failure is not taken for a free id.
    if (!Is(existing.error(), packs::ErrPackNotFound())) return existing.error();
    return Error();
  }
  PLUVO_ASSIGN_OR_RETURN(packs::PackContents contents, LocalPackContents(ctx, in.pack_id));
  // Any edit to the pack counts, even to an entry this change does not touch. The wrapped error
  // lets callers recognise the conflict with Is.
  if (contents.revision != change.revision) {
    return Errorf("%w: prompt pack changed while awaiting confirmation",
                  packs::ErrRevisionConflict());
  }
  if (in.operation == "create_entry") {
    for (const packs::Entry& e : contents.entries) {
      // Duplicates are judged by kind and slug together, so a skill and a prompt may share a slug.
      if (e.kind == in.entry->kind && e.slug == in.entry->slug) {
        return Errorf("prompt pack entry already exists: %s/%s", e.kind, e.slug);
      }
    }
  }
  return Error();
}

// Calling again with the same input leads back to the same card, so a retry picks up the recorded
// answer instead of asking twice. The callbacks below capture locals by reference and must not
// outlive this call.
Result<PromptPackChangeOutput> PromptPackServer::ApplyPromptPackChange(
    const Context& ctx, PromptPackChangeInput in) const {
  PLUVO_TRY(Check());
  PLUVO_ASSIGN_OR_RETURN(Normalized change, NormalizeAndValidate(ctx, std::move(in)));
  PLUVO_ASSIGN_OR_RETURN(std::string fingerprint, PromptPackChangeFingerprint(change.input));
  const PromptPackChangeInput& c = change.input;
  // Twelve digits are enough for the user to compare by eye; matching and recording use all 64.
  const std::string fp12 = fingerprint.substr(0, 12);
  selection::ActionCard card{
      .session_id = Trimmed(config_.session_id),
      .run_id = Trimmed(config_.run_id),
      .kind = std::string(kPromptPackChangeKind),
      .options = {{.id = "apply",
                   .label = "确认应用",
                   .description = "只应用当前指纹对应的这一份内容"},
                  {.id = "reject", .label = "取消", .description = "不修改技能包"}},
      .timeout_seconds = c.timeout_seconds};
  if (c.operation == "create_pack") {
    card.title = "确认创建技能包";
    card.prompt =
        "创建本地技能包「" + c.pack->name + "」\n版本：" + c.pack->version + "\n内容指纹：" + fp12;
  } else if (c.operation == "create_entry") {
    card.title = "确认创建技能包内容";
    card.prompt = "在 " + c.pack_id + " 中创建 " + c.entry->kind + "：" + c.entry->slug +
                  "\n内容指纹：" + fp12;
  } else {
    card.title = "确认修改技能包内容";
    card.prompt = "修改 " + c.pack_id + " 中的 " + c.entry->kind + "：" + c.entry->slug +
                  "\n目标：" + c.entry_id + "\n内容指纹：" + fp12;
  }
  // The action binds the approval to both content and pack state, for example "<64 hex
  // digits>:r7". The fingerprint is hex and holds no colon, so the first colon ends it.
  const std::string new_action =
      change.revision.empty() ? fingerprint : fingerprint + ":" + change.revision;
  PLUVO_ASSIGN_OR_RETURN(selection::ActionCardState state,
                         selection::ConfirmAction(
                             ctx, *selections_, events_.get(), card, new_action,
                             [&fingerprint](std::string_view existing) {
                               // Only the fingerprint has to match, not the revision. A successful
                               // write moves the pack to a new revision, so comparing whole
                               // actions would make an identical retry raise a second card instead
                               // of finding the used one.
                               return ActionRevision(existing, fingerprint).has_value();
                             },
                             [this, &ctx, &change] { return ValidateFresh(ctx, change); }));
  // Holds an output when there is nothing to apply on this call, such as a rejected card; it is
  // empty when the confirmed change may go ahead.
  PLUVO_ASSIGN_OR_RETURN(
      std::optional<PromptPackChangeOutput> unapplied,
      selection::AnswerBeforeUse<PromptPackChangeOutput>(state, fingerprint, kPromptPackTexts));
  if (unapplied) return std::move(*unapplied);
  // The revision comes from the card's action and not from this call's own read. If the card was
  // made at r7 and this retry saw r8, the save must still name r7 so that the store refuses it.
  const std::string revision = ActionRevision(state.action_fingerprint, fingerprint).value_or("");
  return selection::UseConfirmedAction<PromptPackChangeOutput>(
      ctx, *selections_,
      {.session_id = Trimmed(config_.session_id),
       .run_id = Trimmed(config_.run_id),
       .selection_id = state.answer.selection_id,
       .kind = std::string(kPromptPackChangeKind),
       .action_fingerprint = state.action_fingerprint,
       .fingerprint = fingerprint},
      kPromptPackTexts, [&] { return ApplyChange(ctx, change, revision); });
}

// Does the actual write and runs only as the callback of UseConfirmedAction. It loads the contents
// again, but passes the confirmed revision to the save, so an edit made in between ends in a
// conflict.
Result<PromptPackChangeOutput> PromptPackServer::ApplyChange(const Context& ctx,
                                                             const Normalized& change,
                                                             const std::string& revision) const {
  const PromptPackChangeInput& in = change.input;
  if (in.operation == "create_pack") {
    PLUVO_ASSIGN_OR_RETURN(packs::Pack created,
                           packs_->CreatePack(ctx, {.id = in.pack_id,
                                                    .name = in.pack->name,
                                                    .version = in.pack->version,
                                                    .author = in.pack->author,
                                                    .description = in.pack->description}));
    PLUVO_ASSIGN_OR_RETURN(packs::PackContents contents, packs_->GetPackContents(ctx, created.id));
    return PromptPackChangeOutput{.pack = SummaryOf(contents)};
  }
  // Needed because the branches below treat everything other than create_entry as an update.
  if (in.operation != "create_entry" && in.operation != "update_entry") {
    return Errorf("unsupported prompt-pack operation %q", ClipForMessage(in.operation));
  }
  PLUVO_ASSIGN_OR_RETURN(packs::PackContents contents, LocalPackContents(ctx, in.pack_id));
  PLUVO_ASSIGN_OR_RETURN(packs::Entry entry, EntryForWrite(in.pack_id, *in.entry));
  // A save takes the full list of entries, so the change is worked into a copy of all of them.
  std::vector<packs::Entry> entries = contents.entries;
  std::string target_id;
  if (in.operation == "create_entry") {
    entry.id = EntryID(in.pack_id, entry.kind, entry.slug);
    target_id = entry.id;
    entries.push_back(std::move(entry));
  } else {
    entry.id = in.entry_id;
    target_id = entry.id;
    bool replaced = false;
    for (packs::Entry& e : entries) {
      if (e.id == entry.id) {
        // The new entry replaces the old one whole; no old field is kept. It is copied, not moved,
        // because the loop goes on comparing with entry.id.
        e = entry;
        replaced = true;
      }
    }
    if (!replaced) return Errorf("prompt pack entry not found: %s", ClipForMessage(in.entry_id));
  }
  std::vector<packs::Category> categories = contents.categories;
  if (in.entry->kind == "prompt") {
    bool known = false;
    for (const packs::Category& c : categories) known = known || c.id == in.entry->category;
    // A prompt may name a category the pack does not have yet, so it is added in the same save.
    // Its order is the list size before the append: with three categories present it gets 3 and
    // comes last.
    if (!known) {
      categories.push_back({.id = in.entry->category,
                            .pack_id = in.pack_id,
                            .label = in.entry->category == "extra" ? "其他" : in.entry->category,
                            .order = static_cast<int64_t>(categories.size())});
    }
  }
  PLUVO_ASSIGN_OR_RETURN(packs::PackContents saved,
                         packs_->SavePackDraft(ctx, in.pack_id,
                                               {.base_revision = revision,
                                                .entries = std::move(entries),
                                                .categories = std::move(categories)}));
  PromptPackChangeOutput out{.pack = SummaryOf(saved)};
  // The reply shows the entry as the store returned it, which can differ from what was sent, for
  // instance by a final newline in the body.
  for (const packs::Entry& e : saved.entries) {
    if (e.id == target_id) out.entry = PromptPackEntryOutputOf(e);
  }
  if (!out.entry) return Error("saved prompt pack entry could not be reloaded");
  return out;
}

}  // namespace pluvo::mcpservers::promptpack
