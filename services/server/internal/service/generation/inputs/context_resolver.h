// ContextResolver: brings a document, a section or a fixed section version into a
// generation request (the section text as prompt when none was given, the assets its text
// mentions or shows as references), reads the project's display name, and rewrites a
// prompt for image and video providers so that each reference is named by its numbered
// token (@图片1, @视频1, @音频1) in place of mention links and "@" file names.
//
//   ContextResolver context(documents, media, project_assets);  // each may be null
//   PLUVO_TRY(context.ApplyDocumentContext(ctx, &request));
//   std::string prompt = context.ProviderPrompt(ctx, "image", request);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/message_records.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"
#include "services/server/internal/service/generation/inputs/mention_markdown.h"
#include "services/server/internal/service/generation/inputs/reference_sources.h"
#include "services/server/internal/service/projects/project_config.h"

namespace pluvo::service::generation::inputs {

// The document service as generation reads it.
class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  // "documentId is required" for a blank id, "文档不存在：<id>" for an unknown one.
  virtual Result<documentrecords::WorkspaceDocument> RequireWorkspaceDocument(
      const Context& ctx, std::string_view project_id, std::string_view document_id) = 0;
};

struct ResolvedDocumentSection {
  documentrecords::WorkspaceDocument document;
  std::string section_markdown;
  std::string version_id;
};

// Offered by a document source that keeps section versions.
class DocumentSectionVersionSource {
 public:
  virtual ~DocumentSectionVersionSource() = default;
  // The stored version holding the section's current text (recorded now when none does).
  virtual Result<ResolvedDocumentSection> ResolveCurrentDocumentSectionVersion(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      std::string_view section_id, std::string_view section_version_id) = 0;
};

// Offered by a document source that reads project configurations.
class ProjectConfigSource {
 public:
  virtual ~ProjectConfigSource() = default;
  virtual Result<projects::ProjectConfig> LoadProjectConfig(const Context& ctx,
                                                            std::string_view project_id) = 0;
};

class ContextResolver {
 public:
  ContextResolver(std::shared_ptr<DocumentSource> documents,
                  std::shared_ptr<MediaMetadataSource> media,
                  std::shared_ptr<ProjectAssetMetadataSource> project_assets)
      : documents_(std::move(documents)),
        media_(std::move(media)),
        project_assets_(std::move(project_assets)) {}

  // Checks the request's document context against its own fields and takes the document or
  // section text into it. A request without context or section version is left alone. On
  // failure the request may be partly changed and is to be abandoned.
  [[nodiscard]] Error ApplyDocumentContext(
      const Context& ctx, domain::generationrecords::GenerationMessageRequest* request) const;

  // The project's trimmed display name; empty when it cannot be read.
  [[nodiscard]] std::string ProjectName(const Context& ctx, std::string_view project_id) const;

  // The prompt for an "image" or "video" provider with every reference named by its token;
  // other kinds get the request's prompt unchanged. Never fails.
  [[nodiscard]] std::string ProviderPrompt(
      const Context& ctx, std::string_view route_kind,
      const domain::generationrecords::GenerationMessageRequest& request) const;

  // The URL of a project reference asset of the project, when there is one.
  [[nodiscard]] std::optional<std::string> GenerationProjectAssetReferenceURL(
      std::string_view project_id, std::string_view asset_id) const;

  // (media asset ids, URLs) that the text's mentions stand for, each once.
  [[nodiscard]] MarkdownImageReferences GenerationMentionReferencesFromMarkdown(
      const Context& ctx, std::string_view project_id, std::string_view text) const;

  // One numbered reference of a request; only the prompt rewriting looks inside.
  struct ReferenceSlot;

 private:
  // The text a section or document mention stands for; nothing when it cannot be read.
  std::optional<std::string> MentionedDocumentText(const Context& ctx, std::string_view project_id,
                                                   const GenerationMentionReference& mention) const;
  std::vector<std::string> GenerationMentionSourceKeys(
      const Context& ctx, std::string_view project_id,
      const GenerationMentionReference& mention) const;
  std::vector<ReferenceSlot> ReferenceSlots(
      const domain::generationrecords::GenerationMessageRequest& request) const;
  std::vector<ReferenceSlot> UnnumberedSlots(std::string_view generation_project,
                                             const std::vector<std::string>& urls,
                                             const std::vector<std::string>& asset_ids) const;
  std::string ReplaceGenerationPromptMentionReferences(
      const Context& ctx, std::string_view project_id, const std::string& prompt,
      const std::vector<ReferenceSlot>& slots,
      const std::vector<domain::generationrecords::GenerationReferenceBinding>& bindings) const;

  std::shared_ptr<DocumentSource> documents_;
  std::shared_ptr<MediaMetadataSource> media_;
  std::shared_ptr<ProjectAssetMetadataSource> project_assets_;
};

}  // namespace pluvo::service::generation::inputs
