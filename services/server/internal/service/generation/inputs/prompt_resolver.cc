/*
 * Looks up prompt-library entries by id and puts their text into a request or a prompt.
 * Supplements and template links share one lookup, which decides between the plain and the
 * project-scoped source and rejects entries without text. The two callers differ in what they do
 * without a library: a supplement may fall back on the text it already carries, while a template
 * link fails. Source references are recorded as entries are used, so they follow the order of use.
 */
#include "services/server/internal/service/generation/inputs/prompt_resolver.h"

#include <re2/re2.h>

#include <map>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/generationrecords/errors.h"

namespace pluvo::service::generation::inputs {

using domain::generationrecords::ContentSourceRef;
using domain::generationrecords::GenerationMessageRequest;
using domain::generationrecords::GenerationPromptSupplementRequest;

namespace {

Error InvalidInput(const Error& err) {
  return domain::generationrecords::WrapError(domain::generationrecords::kErrorKindInvalidInput,
                                              err);
}

// Group 1 the label (a backslash protects the next character), group 2 the id of an
// angle-bracketed target, group 3 the bare id.
const RE2& PackLinkPattern() {
  // Compiled on first use and deliberately kept for the life of the process, so no destructor runs
  // while another thread may still be matching.
  static const RE2* re = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return new RE2(
        R"re(@\[((?:\\.|[^\\\]])*)\]\((?:<prompt-pack://([^>]+)>|prompt-pack://([^\s\)]+))\))re",
        options);
  }();
  return *re;
}

void AppendPromptEntrySourceRef(const PromptEntry& entry, std::vector<ContentSourceRef>* refs) {
  std::string package_id = strings::TrimSpaceCopy(entry.source_package_id);
  std::string release_id = strings::TrimSpaceCopy(entry.source_release_id);
  // A reference needs both ids; an entry that has just one of them, or neither, is used without
  // being recorded.
  if (package_id.empty() || release_id.empty()) return;
  refs->push_back({.package_id = std::move(package_id), .release_id = std::move(release_id)});
}

}  // namespace

const Error& ErrMissingGenerationRequest() {
  static const Error err = Sentinel("缺少生成请求", ErrorKind::kInvalidInput);
  return err;
}
const Error& ErrPromptLibraryUnavailable() {
  static const Error err = Sentinel("提示词库不可用");
  return err;
}
const Error& ErrPromptLibraryWithoutProjectScope() {
  static const Error err = Sentinel("提示词库不支持项目技能包范围");
  return err;
}
const Error& ErrPromptEntryEmpty() {
  static const Error err = Sentinel("提示词内容为空");
  return err;
}
const Error& ErrInvalidPromptPackReference() {
  static const Error err = Sentinel("无效的提示词包引用", ErrorKind::kInvalidInput);
  return err;
}

Result<std::optional<PromptEntry>> PromptResolver::ResolveReference(
    const Context& ctx, std::string_view project_id, std::string_view entry_id,
    std::string_view fallback_prompt) const {
  const std::string id = strings::TrimSpaceCopy(entry_id);
  // A blank id is no error: the caller has nothing to look up.
  if (id.empty()) return std::optional<PromptEntry>();
  if (source_ == nullptr) {
    // Without a library, existing text is good enough to go on with; an id with no text behind it
    // cannot be resolved.
    if (strings::TrimSpace(fallback_prompt).empty()) return ErrPromptLibraryUnavailable();
    return std::optional<PromptEntry>();
  }
  const std::string project = strings::TrimSpaceCopy(project_id);
  // Project support is optional for a source, so it is asked for at run time; the cast gives null
  // when the source lacks it.
  auto* scoped = dynamic_cast<ProjectPromptSource*>(source_.get());
  // Reported as an error instead of falling back to Get, which would look the id up without regard
  // to the project.
  if (!project.empty() && scoped == nullptr) return ErrPromptLibraryWithoutProjectScope();
  Result<PromptEntry> entry =
      project.empty() ? source_->Get(ctx, id) : scoped->GetForProject(ctx, project, id);
  if (!entry.ok()) return entry.error();
  if (strings::TrimSpace(entry->prompt).empty()) return ErrPromptEntryEmpty();
  return std::optional<PromptEntry>(std::move(entry).value());
}

Error PromptResolver::ResolveReferences(const Context& ctx,
                                        GenerationMessageRequest* request) const {
  if (request == nullptr) return InvalidInput(ErrMissingGenerationRequest());
  // Supplements are changed one by one, so when one fails, those before it have already been
  // rewritten.
  for (GenerationPromptSupplementRequest& supplement : request->prompt_supplements) {
    Result<std::optional<PromptEntry>> entry = ResolveReference(
        ctx, request->project_id, supplement.reference_id, supplement.reference_prompt);
    if (!entry.ok()) {
      return InvalidInput(Errorf("解析补充提示词 %q: %w",
                                 strings::TrimSpace(supplement.reference_id), entry.error()));
    }
    // Nothing to look up or no library: the supplement keeps its own text and adds no source
    // reference.
    if (!entry->has_value()) continue;
    const PromptEntry& found = **entry;
    supplement.reference_id = found.id;
    supplement.reference_name = found.name;
    supplement.reference_prompt = found.prompt;
    AppendPromptEntrySourceRef(found, &request->source_refs);
  }
  return Error();
}

Result<ExpandedPrompt> PromptResolver::ExpandTemplate(const Context& ctx,
                                                      std::string_view project_id,
                                                      std::string_view prompt) const {
  ExpandedPrompt out;
  out.prompt.reserve(prompt.size());
  const RE2& pattern = PackLinkPattern();
  re2::StringPiece groups[4];
  size_t pos = 0;
  size_t copied = 0;                           // the prompt up to here is in out.prompt
  std::map<std::string, PromptEntry> entries;  // by decoded id, for this call only
  while (pos <= prompt.size() && pattern.Match(re2::StringPiece(prompt.data(), prompt.size()), pos,
                                               prompt.size(), RE2::UNANCHORED, groups, 4)) {
    // The groups point into the prompt's own memory, so subtracting the start gives the offset.
    const size_t begin = static_cast<size_t>(groups[0].data() - prompt.data());
    const size_t end = begin + groups[0].size();
    // A group that took no part in the match has null data, which tells the bracketed form from
    // the bare one.
    const re2::StringPiece raw_id = groups[2].data() != nullptr ? groups[2] : groups[3];
    // Ids are percent-encoded in links, so "x%2Fy" is looked up as "x/y". An id that does not
    // decode, or is blank once decoded, fails the whole expansion.
    std::optional<std::string> id = PercentDecode(std::string_view(raw_id.data(), raw_id.size()));
    if (!id.has_value() || strings::TrimSpace(*id).empty()) {
      return InvalidInput(ErrInvalidPromptPackReference());
    }
    auto cached = entries.find(*id);
    if (cached == entries.end()) {
      // The empty fallback makes a missing library an error here, since a link has no text of its
      // own to use.
      Result<std::optional<PromptEntry>> entry = ResolveReference(ctx, project_id, *id, "");
      if (!entry.ok()) return InvalidInput(Errorf("解析提示词包 %q: %w", *id, entry.error()));
      if (!entry->has_value()) return InvalidInput(Errorf("无法解析提示词包 %q", *id));
      // Inside the cache miss, so an entry linked several times is recorded once.
      AppendPromptEntrySourceRef(**entry, &out.source_refs);
      cached = entries.emplace(*id, std::move(**entry)).first;
    }
    out.prompt.append(prompt.substr(copied, begin - copied));
    // The inserted text is not searched, as matching runs on the original prompt; a link inside an
    // entry's prompt stays as it is.
    out.prompt.append(cached->second.prompt);
    copied = end;
    // A match is never empty (it holds "@[" at least), so the search always moves on.
    pos = end;
  }
  // The text after the last link, or the whole prompt when there was none.
  out.prompt.append(prompt.substr(copied));
  return out;
}

}  // namespace pluvo::service::generation::inputs
