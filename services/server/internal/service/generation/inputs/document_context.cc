// The document side of ContextResolver: document context, mentioned references and the
// project name.
#include "packages/base/strings.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/service/generation/inputs/compact_strings.h"
#include "services/server/internal/service/generation/inputs/context_resolver.h"
#include "services/server/internal/service/generation/scope/scope_ids.h"

namespace pluvo::service::generation::inputs {

using domain::generationrecords::GenerationDocumentContext;
using domain::generationrecords::GenerationMessageRequest;

// Settles the document, project and section ids first, then loads the text, and fills in the
// resource type, prompt and references last, because those depend on the text. The request is
// edited in place as the checks pass, so an error return can leave it partly updated, for example
// with document_id set but the section unresolved. A null request succeeds and does nothing.
Error ContextResolver::ApplyDocumentContext(const Context& ctx,
                                            GenerationMessageRequest* request) const {
  if (request == nullptr) return {};
  request->source_section_version_id = strings::TrimSpaceCopy(request->source_section_version_id);
  // A reference into the request, not a copy: it reads the trimmed value just stored, and the
  // resolved id once the section branch has overwritten the field.
  const std::string& version_id = request->source_section_version_id;
  GenerationDocumentContext context;
  if (request->document_context.has_value()) {
    context = *request->document_context;
  } else if (version_id.empty()) {
    // Without a context, only a version id makes this method load a document; a bare document_id
    // or section_id on the request is left as it came.
    return {};
  } else {
    // A version id without a context: the context is built from the request's own ids so that both
    // routes go through the same checks below.
    context = {.project_id = request->project_id,
               .document_id = strings::TrimSpaceCopy(request->document_id),
               .section_id = strings::TrimSpaceCopy(request->section_id)};
  }

  const std::string document_id = strings::TrimSpaceCopy(context.document_id);
  if (document_id.empty()) return Error("documentContext.documentId is required");
  // This is a view into the field that is overwritten a few lines down, so the comparison has to
  // come first.
  const std::string_view own_document = strings::TrimSpace(request->document_id);
  if (!own_document.empty() && own_document != document_id) {
    return Error("documentContext.documentId does not match documentId");
  }
  request->document_id = document_id;
  if (documents_ == nullptr) return Error("workspace document resolver is not configured");

  const std::string context_project = scope::GenerationProjectIDForRequest(context.project_id, "");
  const std::string own_project = strings::TrimSpaceCopy(request->project_id);
  // Two ids conflict only when both are set. A blank project on the request takes the context's,
  // and a blank one in the context leaves the request's as it is.
  if (!own_project.empty() && !context_project.empty() && own_project != context_project) {
    return Error("documentContext.projectId does not match projectId");
  }
  if (own_project.empty()) request->project_id = context_project;

  const std::string context_section = strings::TrimSpaceCopy(context.section_id);
  const std::string own_section = strings::TrimSpaceCopy(request->section_id);
  if (!context_section.empty() && !own_section.empty() && context_section != own_section) {
    return Error("documentContext.sectionId does not match sectionId");
  }
  // Two non-blank ids are equal by now, so this takes whichever is present: context "" with own
  // "s1" gives "s1". If both are blank the section stays empty and the whole document is loaded
  // below.
  request->section_id = context_section.empty() ? own_section : context_section;
  // The whole-document branch takes no version, so a version id without a section would otherwise
  // be dropped silently.
  if (!version_id.empty() && request->section_id.empty()) {
    return Error("sectionId is required when sectionVersionId is provided");
  }

  documentrecords::WorkspaceDocument document;
  std::string source;
  if (!request->section_id.empty()) {
    // Resolving section versions is an extra ability of the document source. documents_ is known
    // to be non-null here, so a null result means that the object does not implement that
    // interface.
    auto* versions = dynamic_cast<DocumentSectionVersionSource*>(documents_.get());
    if (versions == nullptr) {
      return Error("workspace document section version resolver is not configured");
    }
    PLUVO_ASSIGN_OR_RETURN(
        ResolvedDocumentSection resolved,
        versions->ResolveCurrentDocumentSectionVersion(
            ctx, request->project_id, request->document_id, request->section_id, version_id));
    // The resolver's id replaces the caller's, so a request that came with a blank version id
    // leaves with the one that was picked. This must follow the call above, which still reads the
    // old value through version_id.
    request->source_section_version_id = strings::TrimSpaceCopy(resolved.version_id);
    if (request->source_section_version_id.empty()) {
      return Error("document section version resolver returned an empty version id");
    }
    document = std::move(resolved.document);
    source = std::move(resolved.section_markdown);
  } else {
    PLUVO_ASSIGN_OR_RETURN(document, documents_->RequireWorkspaceDocument(ctx, request->project_id,
                                                                          request->document_id));
    source = document.content;
  }

  if (domain::generationrecords::SelectedResourceType(request->resource_type).empty()) {
    request->resource_type = domain::generationrecords::SelectedResourceType(document.category);
  }
  // Only an empty prompt is filled; one made of spaces counts as given. The lines are stripped
  // from the prompt alone, and source stays whole for the mention scan below.
  if (request->prompt.empty()) {
    request->prompt = strings::TrimSpaceCopy(
        StripGenerationDocumentImageLines(StripGenerationSectionIDCommentLines(source)));
  }
  // Both texts are scanned because a prompt written by the caller can mention assets that the
  // source does not. A prompt derived from source repeats its mentions, and the de-duplication
  // below drops the repeats.
  std::string mention_text = source;
  if (!request->prompt.empty()) mention_text += "\n\n" + request->prompt;

  MarkdownImageReferences found =
      GenerationMentionReferencesFromMarkdown(ctx, request->project_id, mention_text);
  // The caller's entries go first and the first occurrence is kept: "a" from the caller with "b"
  // and "a" found gives "a", "b". The URLs below follow the same order.
  std::vector<std::string> ids = request->reference_asset_ids;
  ids.insert(ids.end(), found.media_asset_ids.begin(), found.media_asset_ids.end());
  request->reference_asset_ids = UniqueCompactStrings(ids);
  std::vector<std::string> urls = request->reference_urls;
  urls.insert(urls.end(), found.urls.begin(), found.urls.end());
  request->reference_urls = UniqueCompactStrings(urls);
  return {};
}

// Loads the mentioned document and narrows it to the part the mention points at. A lookup that
// fails gives nothing instead of an error, so a mention of a deleted document does not fail the
// whole request.
std::optional<std::string> ContextResolver::MentionedDocumentText(
    const Context& ctx, std::string_view project_id,
    const GenerationMentionReference& mention) const {
  if (documents_ == nullptr || mention.document_id.empty()) return std::nullopt;
  Result<documentrecords::WorkspaceDocument> document =
      documents_->RequireWorkspaceDocument(ctx, project_id, mention.document_id);
  if (!document.ok()) return std::nullopt;
  if (mention.kind == "section" && !mention.block_id.empty()) {
    // The lookup's answer is final here: an unknown block id does not fall back to the whole
    // document. A section mention without a block id does reach the full content at the end.
    return GenerationDocumentSectionByBlockID(mention.block_id, document->id, document->content);
  }
  if (mention.kind == "document") {
    std::vector<std::string> sections = GenerationDocumentSections(document->id, document->content);
    if (sections.size() == 1) return std::move(sections.front());
  }
  return std::move(document->content);
}

// An asset mention adds its project URL or, failing that, its id; any other mention adds the
// images of the text it points at. The method does not call itself on that text, so two documents
// that mention each other cannot loop.
MarkdownImageReferences ContextResolver::GenerationMentionReferencesFromMarkdown(
    const Context& ctx, std::string_view project_id, std::string_view text) const {
  MarkdownImageReferences out;
  for (const GenerationMentionReference& mention : GenerationMentionsFromMarkdown(text)) {
    if (mention.kind == "asset") {
      if (mention.asset_id.empty()) continue;
      if (std::optional<std::string> url =
              GenerationProjectAssetReferenceURL(project_id, mention.asset_id)) {
        out.urls.push_back(std::move(*url));
      } else {
        out.media_asset_ids.push_back(mention.asset_id);
      }
      continue;
    }
    std::optional<std::string> scanned = MentionedDocumentText(ctx, project_id, mention);
    if (!scanned.has_value()) continue;
    MarkdownImageReferences images = GenerationImageReferencesFromMarkdown(*scanned);
    out.media_asset_ids.insert(out.media_asset_ids.end(), images.media_asset_ids.begin(),
                               images.media_asset_ids.end());
    out.urls.insert(out.urls.end(), images.urls.begin(), images.urls.end());
  }
  // Several mentions can lead to the same image, so the lists are made unique here as well as in
  // ApplyDocumentContext.
  out.media_asset_ids = UniqueCompactStrings(out.media_asset_ids);
  out.urls = UniqueCompactStrings(out.urls);
  return out;
}

std::optional<std::string> ContextResolver::GenerationProjectAssetReferenceURL(
    std::string_view project_id, std::string_view asset_id) const {
  const std::string project = scope::GenerationProjectIDForRequest(project_id, "");
  const std::string asset = strings::TrimSpaceCopy(asset_id);
  if (project_assets_ == nullptr || project.empty() || asset.empty()) return std::nullopt;
  Result<FoundAsset<ReferenceProjectAsset>> found = project_assets_->Get(project, asset);
  // An error, a missing record and a record of another project all count as no URL, and the caller
  // then passes the id on as a media asset id. The order matters: found is dereferenced only after
  // ok().
  if (!found.ok() || !found->found || found->asset.project_id != project) return std::nullopt;
  std::string url = strings::TrimSpaceCopy(found->asset.url);
  if (url.empty()) return std::nullopt;
  return url;
}

// The name is optional: a blank project, a source without project configs and a failed load all
// give an empty string, so callers get no error to handle.
std::string ContextResolver::ProjectName(const Context& ctx, std::string_view project_id) const {
  const std::string project = scope::GenerationProjectIDForRequest(project_id, "");
  if (project.empty() || documents_ == nullptr) return "";
  auto* configs = dynamic_cast<ProjectConfigSource*>(documents_.get());
  if (configs == nullptr) return "";
  Result<projects::ProjectConfig> config = configs->LoadProjectConfig(ctx, project);
  if (!config.ok()) return "";
  return strings::TrimSpaceCopy(config->name);
}

}  // namespace pluvo::service::generation::inputs
