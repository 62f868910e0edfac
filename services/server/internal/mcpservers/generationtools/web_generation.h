// The web target's generation server: an account's agent may only submit single image or video
// generations of the current project for the document section its run is about, never a batch,
// and may select an already saved asset for a resource section instead (select_resource_asset).
// WebAgentGeneration stands in for the generation service inside the server; the tool list is
// narrowed right after the server is built.
//
//   auto web = std::make_shared<WebAgentGeneration>(deps, "p1", "s1", "r1");
//   PLUVO_ASSIGN_OR_RETURN(BuiltGenerationServer built,
//                          NewAgentGenerationServer(dir, "p1", web, "s1", "r1", store, "http"));
//   ApplyWebGenerationTools(built, web);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/domain/generationrecords/asset_bodies.h"
#include "services/server/internal/mcpservers/generationtools/generation_server.h"
#include "services/server/internal/mcpservers/protocol/document_config.h"
#include "services/server/internal/service/documentrecords/document_resources.h"

namespace pluvo::mcpservers::generationtools {

// The agent application's document scope of a run: fails unless the session is running that
// run in that project and the run's plan names the same session and project.
class DocumentToolScopeSource {
 public:
  virtual ~DocumentToolScopeSource() = default;
  [[nodiscard]] virtual Result<protocol::AgentDocumentToolScope> DocumentToolScope(
      const Context& ctx, std::string_view project_id, std::string_view session_id,
      std::string_view run_id) const = 0;
};

// What the wrapper reaches, each already bound to the request's account.
struct WebGenerationDeps {
  std::shared_ptr<const DocumentToolScopeSource> scopes;  // null without an agent application
  std::shared_ptr<const GenerationService> service;
  std::function<Result<domain::generationrecords::UpdateSelectedGenerationAssetResponse>(
      const Context& ctx, std::string_view project_id,
      domain::generationrecords::UpdateSelectedGenerationAssetRequest request)>
      update_selected_asset;
  std::function<Result<service::documentrecords::WorkspaceDocumentResourcesResponse>(
      const Context& ctx, std::string_view project_id)>
      list_document_resources;
};

// The input of select_resource_asset.
struct ResourceSelectionInput {
  std::string document_id;
  std::string section_id;
  std::string asset_id;
  std::optional<bool> selected;
  bool append = false;
  using R = ResourceSelectionInput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &R::document_id), json::Field("sectionId", &R::section_id),
      json::Field("assetId", &R::asset_id), json::Field("selected", &R::selected, json::kOmitEmpty),
      json::Field("append", &R::append, json::kOmitEmpty));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kJsonDescriptions =
      {{
          {"documentId", "当前项目中目标文档的真实 ID。"},
          {"sectionId", "该文档 H2 资源章节的真实 ID。"},
          {"assetId", "项目素材库中已保存的图片或视频。"},
          {"selected", "缺省为 true；false 只取消选用，不删除任何内容。"},
          {"append", "图片为 true 时加入选用，为 false 时替换；视频始终只有一个选用。"},
      }};
};

class WebAgentGeneration : public GenerationService {
 public:
  WebAgentGeneration(WebGenerationDeps deps, std::string project_id, std::string session_id,
                     std::string run_id);

  // Only image and video requests of this project, for the run's target, in the project's
  // scope, without becoming the default selection.
  [[nodiscard]] Result<domain::generationrecords::GenerationMessageResponse>
  CreateGenerationMessage(
      const Context& ctx,
      domain::generationrecords::GenerationMessageRequest message) const override;
  [[nodiscard]] Result<domain::generationrecords::GenerationBatchResponse> CreateGenerationBatch(
      const Context& ctx, domain::generationrecords::GenerationBatchRequest batch) const override;

  [[nodiscard]] Error Authorize(const Context& ctx, std::string_view document_id,
                                std::string_view section_id) const;
  [[nodiscard]] Result<domain::generationrecords::UpdateSelectedGenerationAssetResponse>
  SelectResourceAsset(const Context& ctx, const ResourceSelectionInput& input) const;

  const std::string& project_id() const { return project_id_; }

 private:
  WebGenerationDeps deps_;
  std::string project_id_;
  std::string session_id_;
  std::string run_id_;
};

// What the web text adds to the standard generate_media description.
extern const std::string_view kWebGenerateMediaNote;

// Removes generate_media_batch, registers generate_media again with the web note and an output
// schema, and adds select_resource_asset.
void ApplyWebGenerationTools(const BuiltGenerationServer& built,
                             std::shared_ptr<const WebAgentGeneration> web);

}  // namespace pluvo::mcpservers::generationtools
