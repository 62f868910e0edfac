// The document tool family: the content, change and block tools of the document server,
// registered from one table over the stores the server's adapter implements. A group is
// registered only when the adapter implements its store and the server has a project; every
// handler passes the registration's project id to its store.
//
//   auto family = std::make_shared<document::Family<Adapter>>(adapter);   // the three stores
//   mcp::server::NewDocumentServer(family, {.project_id = "p1", .transport = "stdio"});
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/markdownblocks/block_listing.h"
#include "packages/mcp/add_tool.h"
#include "packages/mcp/sdk/server.h"
#include "packages/mcp/server/assembly.h"
#include "services/server/internal/mcpservers/document/tool_records.h"

namespace pluvo::mcpservers::document {

class DocumentContentStore {
 public:
  virtual ~DocumentContentStore() = default;
  virtual Result<DocumentListOutput> ListDocuments(const Context& ctx, std::string_view project_id,
                                                   DocumentListInput in) const = 0;
  virtual Result<DocumentContentOutput> GetDocument(const Context& ctx, std::string_view project_id,
                                                    DocumentGetInput in) const = 0;
  virtual Result<DocumentMutationOutput> CreateDocument(const Context& ctx,
                                                        std::string_view project_id,
                                                        DocumentCreateInput in) const = 0;
};

// Fails with a documents::DocumentChangeError (as an Error) when the batch is refused;
// nothing was written then.
class DocumentChangeStore {
 public:
  virtual ~DocumentChangeStore() = default;
  virtual Result<DocumentChangesOutput> ApplyDocumentChanges(const Context& ctx,
                                                             std::string_view project_id,
                                                             DocumentChangesInput in) const = 0;
};

class DocumentBlockStore {
 public:
  virtual ~DocumentBlockStore() = default;
  virtual Result<markdownblocks::DocumentBlocksOutput> ListDocumentBlocks(
      const Context& ctx, std::string_view project_id, DocumentBlocksInput in) const = 0;
  virtual Result<DocumentBlockReadOutput> ReadDocumentBlock(const Context& ctx,
                                                            std::string_view project_id,
                                                            DocumentBlockReadInput in) const = 0;
  virtual Result<DocumentAssetsOutput> ListDocumentAssets(const Context& ctx,
                                                          std::string_view project_id,
                                                          DocumentAssetsInput in) const = 0;
  virtual Result<ProjectResourcesOutput> ListProjectResources(const Context& ctx,
                                                              std::string_view project_id,
                                                              ProjectResourcesInput in) const = 0;
};

// The table's rows, in registration order.
extern const mcp::ToolDefinition kListDocuments;
extern const mcp::ToolDefinition kGetDocument;
extern const mcp::ToolDefinition kCreateDocument;
extern const mcp::ToolDefinition kApplyDocumentChanges;
extern const mcp::ToolDefinition kListDocumentBlocks;
extern const mcp::ToolDefinition kGetDocumentBlock;
extern const mcp::ToolDefinition kListDocumentAssets;
extern const mcp::ToolDefinition kListProjectResources;

// The error result of a refused batch: one text item holding the change error's keys and
// "applied": false.
Result<mcp::sdk::CallToolResult> ChangeErrorResult(
    const markdownblocks::DocumentChangeError& error);

// Registers the groups deps implements (content, change, block, in that order) for a
// non-empty project id; registered is told each name.
void Register(mcp::sdk::Server& server, const std::shared_ptr<const void>& owner,
              const DocumentContentStore* content, const DocumentChangeStore* change,
              const DocumentBlockStore* block, std::string_view project_id, bool open_world,
              const mcp::ToolRegistered& registered);

// The family the server constructor registers: the stores are found on deps by cast.
template <typename Deps>
class Family : public mcp::server::ToolFamily {
 public:
  explicit Family(std::shared_ptr<const Deps> deps) : deps_(std::move(deps)) {}
  void Register(mcp::sdk::Server& server, const mcp::server::FamilyOptions& options) override {
    document::Register(server, deps_, dynamic_cast<const DocumentContentStore*>(deps_.get()),
                       dynamic_cast<const DocumentChangeStore*>(deps_.get()),
                       dynamic_cast<const DocumentBlockStore*>(deps_.get()), options.project_id,
                       options.flag, options.registered);
  }

 private:
  std::shared_ptr<const Deps> deps_;
};

}  // namespace pluvo::mcpservers::document
