// The adapter behind the document tools of one built server: it implements the content,
// change and block stores over the workspace's document service, passes every call through
// the run gate, checks the edit scope of node and selection sessions, and publishes
// "agent.patch.proposed" after each save.
//
//   auto adapter = std::make_shared<Adapter>(document_server);
//   auto family = std::make_shared<Family<Adapter>>(adapter);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/mcpservers/document/server.h"
#include "services/server/internal/mcpservers/document/tool_table.h"
#include "services/server/internal/service/documentrecords/shared_documents.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"

namespace pluvo::mcpservers::document {

class Adapter : public DocumentContentStore, public DocumentChangeStore, public DocumentBlockStore {
 public:
  explicit Adapter(std::shared_ptr<DocumentServer> server) : server_(std::move(server)) {}

  Result<DocumentListOutput> ListDocuments(const Context& ctx, std::string_view project_id,
                                           DocumentListInput in) const override;
  Result<DocumentContentOutput> GetDocument(const Context& ctx, std::string_view project_id,
                                            DocumentGetInput in) const override;
  Result<DocumentMutationOutput> CreateDocument(const Context& ctx, std::string_view project_id,
                                                DocumentCreateInput in) const override;
  Result<DocumentChangesOutput> ApplyDocumentChanges(const Context& ctx,
                                                     std::string_view project_id,
                                                     DocumentChangesInput in) const override;
  Result<::pluvo::markdownblocks::DocumentBlocksOutput> ListDocumentBlocks(
      const Context& ctx, std::string_view project_id, DocumentBlocksInput in) const override;
  Result<DocumentBlockReadOutput> ReadDocumentBlock(const Context& ctx, std::string_view project_id,
                                                    DocumentBlockReadInput in) const override;
  Result<DocumentAssetsOutput> ListDocumentAssets(const Context& ctx, std::string_view project_id,
                                                  DocumentAssetsInput in) const override;
  Result<ProjectResourcesOutput> ListProjectResources(const Context& ctx,
                                                      std::string_view project_id,
                                                      ProjectResourcesInput in) const override;

  // The run gate: the run's scope when the server is bound to exactly this project and has
  // a scope function, else "run_unavailable: active project Agent required".
  [[nodiscard]] Result<DocumentToolScope> Scope(const Context& ctx,
                                                std::string_view project_id) const;

 private:
  std::shared_ptr<DocumentServer> server_;

  void Changed(const service::documentrecords::SharedDocuments& documents,
               const service::documentrecords::WorkspaceDocument& saved) const;
};

// The edit-scope check of node and selection sessions over the loaded document and the
// content about to be saved.
[[nodiscard]] Error ValidateBlockScope(const DocumentToolScope& scope,
                                       const service::documentrecords::WorkspaceDocument& doc,
                                       std::string_view new_content);

// "@[title](mention://document)" or, with a section, "@[title](mention://document/section)";
// the title's backslashes and brackets escaped, the ids percent-encoded as path segments.
[[nodiscard]] std::string DocumentMention(std::string_view title, std::string_view document_id,
                                          std::string_view section_id = "");

}  // namespace pluvo::mcpservers::document
