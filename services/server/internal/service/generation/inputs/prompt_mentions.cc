// The prompt side of ContextResolver: numbered reference slots and the rewriting of mention
// links and "@" names into their tokens.
#include <algorithm>
#include <map>
#include <set>

#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/base/utf8.h"
#include "services/server/internal/service/generation/inputs/compact_strings.h"
#include "services/server/internal/service/generation/inputs/context_resolver.h"
#include "services/server/internal/service/generation/inputs/reference_bindings.h"
#include "services/server/internal/service/generation/inputs/reference_lists.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"

namespace pluvo::service::generation::inputs {

using domain::generationrecords::GenerationMessageRequest;
using domain::generationrecords::GenerationReferenceBinding;

// One reference of a request together with the token that stands for it in the prompt. Slots are
// first collected without number and token; NumberSlots fills these in once the whole list is
// known.
struct ContextResolver::ReferenceSlot {
  std::string kind;
  // Set on the copies made for reference bindings; empty on the slots collected from the request.
  std::string label;
  // Texts that the prompt may use after "@" for this reference: file names with and without
  // extension, and labels of mention links.
  std::vector<std::string> names;
  int number = 0;
  // "url:..." or "asset:...". Mentions and bindings are matched to slots by comparing this text,
  // so every place that builds such a key has to spell it the same way.
  std::string source_key;
  std::string token;
};

namespace {

using Slot = ContextResolver::ReferenceSlot;

// An empty result means that the kind cannot have a slot; callers drop such references.
std::string NormalizedGenerationReferenceKind(std::string_view kind) {
  std::string lower = strings::ToLowerASCII(strings::TrimSpace(kind));
  if (lower == "audio" || lower == "image" || lower == "video") return lower;
  return "";
}

// Falls back to the image label, so the kind has to be normalized and checked for emptiness first,
// as NumberSlots does.
std::string_view KindLabel(std::string_view kind) {
  if (kind == "video") return "视频";
  if (kind == "audio") return "音频";
  return "图片";
}

// The part of a path from the last "." after the last "/"; empty when there is none.
std::string_view PathExtension(std::string_view path) {
  // A dot inside a directory name is no extension: for "/v1.2/file" the last dot comes before the
  // last slash and the result is empty.
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

std::string GenerationReferenceKindFromURL(std::string_view url) {
  // Lowercased first, so "b.MP4" finds ".mp4" in the sets below.
  const std::string lower = strings::ToLowerASCII(strings::TrimSpace(url));
  for (std::string_view kind : {"audio", "video", "image"}) {
    // A data URL has no file name to judge by, so its media type decides.
    if (strings::HasPrefix(lower, "data:" + std::string(kind) + "/")) return std::string(kind);
  }
  // Text that does not parse as a URL is still searched for an extension as it stands.
  Result<URL> parsed = ParseURL(lower);
  const std::string_view ext = PathExtension(parsed.ok() ? parsed->path : lower);
  static const std::set<std::string_view> kAudio = {".mp3", ".m4a",  ".aac", ".wav",
                                                    ".ogg", ".flac", ".opus"};
  static const std::set<std::string_view> kVideo = {".mp4",  ".mov", ".m4v",
                                                    ".webm", ".mkv", ".avi"};
  if (kAudio.count(ext) > 0) return "audio";
  if (kVideo.count(ext) > 0) return "video";
  // Whatever has no known audio or video extension counts as an image, including a URL without any
  // extension.
  return "image";
}

// "cat.png" gives "cat.png" and "cat", so a prompt can use either; a name without extension gives
// itself alone.
std::vector<std::string> GenerationReferenceNamesFromFilename(std::string_view filename) {
  const std::string name = strings::TrimSpaceCopy(filename);
  if (name.empty()) return {};
  const std::string_view ext = PathExtension(name);
  if (ext.empty()) return {name};
  return UniqueCompactStrings({name, name.substr(0, name.size() - ext.size())});
}

std::vector<std::string> GenerationReferenceNamesFromURL(std::string_view url) {
  const std::string text = strings::TrimSpaceCopy(url);
  // The body of a data URL is no name anyone would write in a prompt, so such a slot is reachable
  // by its token but has no names.
  if (text.empty() || strings::HasPrefix(strings::ToLowerASCII(text), "data:")) return {};
  Result<URL> parsed = ParseURL(text);
  std::string path = parsed.ok() ? parsed->path : text;
  const bool had_slash = path.find('/') != std::string::npos;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return {};  // "/" or "."
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path is taken.
  const std::string base = path.substr(path.rfind('/') + 1);
  if (base == "." || (base.empty() && had_slash)) return {};
  return GenerationReferenceNamesFromFilename(base);
}

// Counts each kind separately: image, video, image become @图片1, @视频1, @图片2. The list is rebuilt
// rather than changed in place because slots of unknown kind are left out.
void NumberSlots(std::vector<Slot>* slots) {
  std::map<std::string, int> counts;
  std::vector<Slot> numbered;
  for (Slot& slot : *slots) {
    slot.kind = NormalizedGenerationReferenceKind(slot.kind);
    // Skipped before the counter moves, so a dropped reference leaves no gap in the numbers.
    if (slot.kind.empty()) continue;
    // A new map entry starts at 0, so the first slot of a kind gets number 1.
    slot.number = ++counts[slot.kind];
    slot.token = "@" + std::string(KindLabel(slot.kind)) + std::to_string(slot.number);
    numbered.push_back(std::move(slot));
  }
  *slots = std::move(numbered);
}

// The result is looked up among keys made by GenerationReferenceBindingMentionKey, so the two
// functions must agree on the format. Kinds other than asset and section are keyed as documents.
std::string GenerationMentionReferenceKey(const GenerationMentionReference& mention) {
  auto trim = [](const std::string& s) { return strings::TrimSpaceCopy(s); };
  if (mention.kind == "asset") return "asset:" + trim(mention.asset_id);
  if (mention.kind == "section") {
    return "section:" + trim(mention.document_id) + ":" + trim(mention.block_id);
  }
  return "document:" + trim(mention.document_id);
}

// Cuts a label down to the thing it names, as "Li Bai（主角）" to "Li Bai". The separators are tried
// one after another on what is left, so "A | B（c）" becomes first "A | B" and then "A".
std::string GenerationMentionSubject(std::string_view label) {
  std::string subject = strings::TrimSpaceCopy(label);
  for (std::string_view separator : {"（", "(", " | ", "｜", "·状态"}) {
    const size_t at = subject.find(separator);
    // A separator at the very start is not cut at, since that would leave an empty subject.
    if (at != std::string::npos && at > 0) subject = strings::TrimSpaceCopy(subject.substr(0, at));
  }
  return subject;
}

bool GenerationPromptImmediatelyNamesMention(std::string_view before, std::string_view label) {
  const std::string subject = GenerationMentionSubject(label);
  // The check for an empty subject is needed because every text ends with the empty string.
  return !subject.empty() && strings::HasSuffix(strings::TrimSpace(before), subject);
}

// Builds the text that replaces one mention link. Each labelled image is written as subject, label
// and token, while unlabelled images and other kinds are the token alone. With named set, the text
// before the link already ends in the subject, so the first image does not repeat it.
std::string GenerationReferenceSlotPrompt(const std::vector<Slot>& slots, std::string_view label,
                                          bool named) {
  const std::string subject = GenerationMentionSubject(label);
  std::set<std::string> used;
  std::vector<std::string> parts;
  bool first_image = true, labelled = false;
  for (const Slot& slot : slots) {
    const std::string token = strings::TrimSpaceCopy(slot.token);
    // Two slots with the same token would name the same reference twice, so the later one is left
    // out.
    if (token.empty() || !used.insert(token).second) continue;
    if (slot.kind != "image") {
      parts.push_back(token);
      continue;
    }
    std::string prefix = first_image && named ? "" : subject;
    // Cleared even when this image has no label, so the omission applies to the first image and
    // not to the first labelled one.
    first_image = false;
    const std::string slot_label = strings::TrimSpaceCopy(slot.label);
    if (slot_label.empty()) {
      parts.push_back(token);
      continue;
    }
    // A label that already begins with the subject is not given it again: "Li Bai侧面" stays as it
    // is, while "正面" becomes "Li Bai正面".
    if (strings::HasPrefix(slot_label, prefix)) prefix.clear();
    parts.push_back(strings::TrimSpaceCopy(prefix + slot_label + " " + token));
    labelled = true;
  }
  // One labelled image is enough to switch the whole list to the Chinese comma; bare tokens are
  // separated by blanks.
  return strings::JoinStrings(parts, labelled ? "，" : " ");
}

// Keeps the first slot of each source, so when two bindings name the same source under one
// mention, the earlier label stays.
void AppendUniqueGenerationReferenceSlot(std::vector<Slot>* slots, Slot slot) {
  auto identity = [](const Slot& s) {
    std::string key = strings::TrimSpaceCopy(s.source_key);
    // Slots without a source key are told apart by their token.
    return key.empty() ? strings::TrimSpaceCopy(s.token) : key;
  };
  const std::string id = identity(slot);
  for (const Slot& existing : *slots) {
    if (identity(existing) == id) return;
  }
  slots->push_back(std::move(slot));
}

std::string ReplaceGenerationPromptReferenceNames(std::string text,
                                                  const std::vector<Slot>& slots) {
  if (slots.empty() || strings::TrimSpace(text).empty()) return text;
  std::vector<std::pair<std::string, std::string>> replacements;
  std::set<std::pair<std::string, std::string>> seen;
  for (const Slot& slot : slots) {
    for (const std::string& raw : slot.names) {
      std::string name = strings::TrimSpaceCopy(raw);
      // A name that already spells the slot's own token needs no replacement.
      if (name.empty() || "@" + name == slot.token) continue;
      // The pair is remembered, not the name alone, so a name shared by two slots is listed once
      // for each.
      if (seen.emplace(name, slot.token).second) replacements.emplace_back(name, slot.token);
    }
  }
  // Longest names first, so "@cat.png" is never taken as "@cat" followed by ".png".
  std::stable_sort(replacements.begin(), replacements.end(), [](const auto& a, const auto& b) {
    // The sort is stable, so names of equal length keep slot order. If two slots are both called
    // "cat", the earlier one replaces every "@cat" and the later finds nothing left.
    return utf8::CountRunes(a.first) > utf8::CountRunes(b.first);
  });
  for (const auto& [name, token] : replacements)
    text = strings::ReplaceAll(text, "@" + name, token);
  return text;
}

}  // namespace

// Lists the source keys a mention may stand for, in order of preference: callers take the first
// key, or the first that has a slot. An empty list means the mention points to no reference and
// its link stays in the prompt.
std::vector<std::string> ContextResolver::GenerationMentionSourceKeys(
    const Context& ctx, std::string_view project_id,
    const GenerationMentionReference& mention) const {
  if (mention.kind == "asset") {
    if (mention.asset_id.empty()) return {};
    // An id that stands for a project asset is keyed by its URL, because UnnumberedSlots gives
    // project assets "url:" keys; other ids are keyed as media assets.
    if (std::optional<std::string> url =
            GenerationProjectAssetReferenceURL(project_id, mention.asset_id)) {
      return {"url:" + *url};
    }
    return {"asset:" + mention.asset_id};
  }
  if (mention.kind != "section" && mention.kind != "document") return {};
  std::optional<std::string> text = MentionedDocumentText(ctx, project_id, mention);
  if (!text.has_value()) return {};
  MarkdownImageReferences images = GenerationImageReferencesFromMarkdown(*text);
  std::vector<std::string> keys;
  // Media assets come before plain URLs whatever their order in the text, so a section with both
  // prefers its first media asset.
  for (const std::string& id : images.media_asset_ids) keys.push_back("asset:" + id);
  for (const std::string& url : images.urls) keys.push_back("url:" + url);
  return keys;
}

// Collects slots in a fixed order: plain URLs, then project asset routes, then media assets.
// Numbers are given in this order, so changing it would change which token means which reference.
std::vector<Slot> ContextResolver::UnnumberedSlots(
    std::string_view generation_project, const std::vector<std::string>& urls,
    const std::vector<std::string>& asset_ids) const {
  std::vector<Slot> slots;
  auto [url_part, media_route_ids] = SplitReferenceURLs(urls);
  auto [plain, project_routes] = SplitProjectAssetReferenceURLs(url_part);
  for (const std::string& url : plain) {
    slots.push_back({.kind = GenerationReferenceKindFromURL(url),
                     .names = GenerationReferenceNamesFromURL(url),
                     .source_key = "url:" + url});
  }
  for (const LocalAssetRoute& route : project_routes) {
    // Starts from what the URL alone tells; this stands if the asset is not looked up or not
    // found.
    Slot slot{.kind = GenerationReferenceKindFromURL(route.reference_url),
              .names = GenerationReferenceNamesFromURL(route.reference_url),
              .source_key = "url:" + route.reference_url};
    // A route into another project is not looked up, and the asset found must also state that it
    // belongs to this project.
    if (project_assets_ != nullptr && !generation_project.empty() &&
        route.project_id == generation_project) {
      Result<FoundAsset<ReferenceProjectAsset>> found =
          project_assets_->Get(generation_project, route.asset_id);
      if (found.ok() && found->found && found->asset.project_id == generation_project) {
        // The stored kind replaces the guess from the URL. If it is not audio, image or video it
        // becomes empty, and the slot is dropped below.
        slot.kind = NormalizedGenerationReferenceKind(found->asset.kind);
        slot.names = GenerationReferenceNamesFromFilename(found->asset.filename);
        const std::string url = strings::TrimSpaceCopy(found->asset.url);
        if (!url.empty()) slot.source_key = "url:" + url;
      }
    }
    if (!slot.kind.empty()) slots.push_back(std::move(slot));
  }
  // Media routes given as URLs go before the plain asset ids, and both are then looked up in the
  // same way.
  media_route_ids.insert(media_route_ids.end(), asset_ids.begin(), asset_ids.end());
  for (const std::string& id : UniqueCompactStrings(media_route_ids)) {
    if (media_ == nullptr) break;
    Result<FoundAsset<ReferenceMediaAsset>> found = media_->Get(id);
    // A failed lookup is treated like a missing asset: it gets no slot, and the remaining
    // references are still used.
    if (!found.ok() || !found->found) continue;
    const std::string kind = NormalizedGenerationReferenceKind(found->asset.kind);
    if (kind.empty()) continue;
    slots.push_back({.kind = kind,
                     .names = GenerationReferenceNamesFromFilename(found->asset.filename),
                     .source_key = "asset:" + found->asset.id});
  }
  return slots;
}

std::vector<Slot> ContextResolver::ReferenceSlots(const GenerationMessageRequest& request) const {
  const std::string project =
      scope::GenerationProjectIDForRequest(request.project_id, request.scope_id);
  std::vector<Slot> slots;
  if (!IsOrderedReferenceRequest(request)) {
    slots = UnnumberedSlots(project, request.reference_urls, request.reference_asset_ids);
  } else {
    // Items are converted one at a time to keep their order; passing them all together would put
    // URLs before assets.
    for (const domain::generationrecords::GenerationReferenceItem& item : request.reference_items) {
      // An item that has both an asset id and a URL is taken by its asset id.
      std::vector<Slot> more = !item.asset_id.empty()
                                   ? UnnumberedSlots(project, {}, {item.asset_id})
                                   : UnnumberedSlots(project, {item.url}, {});
      for (Slot& slot : more) slots.push_back(std::move(slot));
    }
  }
  // Numbering has to wait for the full list, since numbering per item would start each one at 1.
  NumberSlots(&slots);
  return slots;
}

std::string ContextResolver::ReplaceGenerationPromptMentionReferences(
    const Context& ctx, std::string_view project_id, const std::string& prompt,
    const std::vector<Slot>& slots, const std::vector<GenerationReferenceBinding>& bindings) const {
  if (slots.empty() || strings::TrimSpace(prompt).empty()) return prompt;
  // Holds pointers into slots, which must not change while the map is in use. If two slots share a
  // source key, the later one is found.
  std::map<std::string, const Slot*> by_source;
  for (const Slot& slot : slots) {
    if (!slot.source_key.empty()) by_source[slot.source_key] = &slot;
  }
  std::map<std::string, std::vector<Slot>> bound;
  for (const GenerationReferenceBinding& binding : bindings) {
    auto it = by_source.find(GenerationReferenceBindingSourceKey(binding));
    // A binding whose reference has no slot has no token to offer and is ignored.
    if (it == by_source.end()) continue;
    // Copied because the label belongs to this binding; the same slot may carry another label
    // under another mention.
    Slot copy = *it->second;
    copy.label = strings::TrimSpaceCopy(binding.label);
    const std::string mention_key = GenerationReferenceBindingMentionKey(binding);
    if (!mention_key.empty()) AppendUniqueGenerationReferenceSlot(&bound[mention_key], copy);
  }
  std::string out;
  size_t copied = 0;
  for (const MentionLink& link : FindMentionLinks(prompt)) {
    out.append(prompt, copied, link.begin - copied);
    // Moving up only to the start of the link is what keeps unresolved links: on each "continue"
    // below, the next append copies the link's own text as well.
    copied = link.begin;
    std::optional<GenerationMentionReference> mention =
        GenerationMentionReferenceFromHref(link.href);
    if (!mention.has_value()) continue;
    // Looks at the original prompt, not at the output, so earlier replacements do not affect the
    // test.
    const bool named = GenerationPromptImmediatelyNamesMention(
        std::string_view(prompt).substr(0, link.begin), link.label);
    std::string replacement;
    // Bindings take precedence. Without one, the first source key with a slot supplies a single
    // token, which has no label.
    if (auto it = bound.find(GenerationMentionReferenceKey(*mention)); it != bound.end()) {
      replacement = GenerationReferenceSlotPrompt(it->second, link.label, named);
    } else {
      for (const std::string& key : GenerationMentionSourceKeys(ctx, project_id, *mention)) {
        auto slot = by_source.find(key);
        if (slot == by_source.end()) continue;
        replacement = GenerationReferenceSlotPrompt({*slot->second}, link.label, named);
        break;
      }
    }
    if (replacement.empty()) continue;
    out += replacement;
    copied = link.end;
  }
  out.append(prompt, copied, std::string::npos);
  return out;
}

std::string ContextResolver::ProviderPrompt(const Context& ctx, std::string_view route_kind,
                                            const GenerationMessageRequest& request) const {
  // Other routes, such as audio and text, get the prompt exactly as written, mention links
  // included.
  if (route_kind != "image" && route_kind != "video") return request.prompt;
  std::vector<Slot> slots = ReferenceSlots(request);
  if (slots.empty()) return request.prompt;
  // The labels of mention links are names the rest of the prompt may use after "@".
  std::map<std::string, std::vector<std::string>> aliases;
  if (!strings::TrimSpace(request.prompt).empty()) {
    for (const MentionLink& link : FindMentionLinks(request.prompt)) {
      std::optional<GenerationMentionReference> mention =
          GenerationMentionReferenceFromHref(link.href);
      if (!mention.has_value()) continue;
      std::vector<std::string> keys =
          GenerationMentionSourceKeys(ctx, request.project_id, *mention);
      // The label goes to the first key alone, so "@the cat" after a link to cat resolves to the
      // same slot as the link.
      if (!keys.empty()) aliases[keys.front()].push_back(link.label);
    }
  }
  // Aliases are added before any rewriting, because the last step reads the names from these
  // slots.
  for (Slot& slot : slots) {
    if (auto it = aliases.find(slot.source_key); it != aliases.end()) {
      slot.names.insert(slot.names.end(), it->second.begin(), it->second.end());
    }
    slot.names = UniqueCompactStrings(slot.names);
  }
  const std::vector<GenerationReferenceBinding> bindings =
      GenerationReferenceBindingsForPayload(request);
  // Links are rewritten first, while their labels and targets are intact; the names are then
  // replaced in the text that results.
  std::string prompt = ReplaceGenerationPromptMentionReferences(ctx, request.project_id,
                                                                request.prompt, slots, bindings);
  return ReplaceGenerationPromptReferenceNames(std::move(prompt), slots);
}

}  // namespace pluvo::service::generation::inputs
