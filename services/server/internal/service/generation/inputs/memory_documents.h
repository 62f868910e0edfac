// An in-memory document source: documents by project, section versions recorded on demand
// and project configurations, standing in where no document service is wired.
//
//   auto documents = std::make_shared<MemoryDocuments>();
//   documents->Put("p1", {.id = "d1", .content = "## Hero\n..."});
//   ContextResolver context(documents, nullptr, nullptr);
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "services/server/internal/service/generation/inputs/context_resolver.h"

namespace pluvo::service::generation::inputs {

class MemoryDocuments : public DocumentSource,
                        public DocumentSectionVersionSource,
                        public ProjectConfigSource {
 public:
  void Put(std::string_view project_id, documentrecords::WorkspaceDocument document);
  void PutProjectConfig(std::string_view project_id, projects::ProjectConfig config);

  Result<documentrecords::WorkspaceDocument> RequireWorkspaceDocument(
      const Context& ctx, std::string_view project_id, std::string_view document_id) override;
  // The section under the marker "<!-- section-id: <id> -->"; a requested version must
  // hold its current text, and without one the version holding it is recorded.
  Result<ResolvedDocumentSection> ResolveCurrentDocumentSectionVersion(
      const Context& ctx, std::string_view project_id, std::string_view document_id,
      std::string_view section_id, std::string_view section_version_id) override;
  Result<projects::ProjectConfig> LoadProjectConfig(const Context& ctx,
                                                    std::string_view project_id) override;

 private:
  struct Version {
    std::string project_id;
    std::string document_id;
    std::string section_id;
    std::string markdown;
  };

  Result<documentrecords::WorkspaceDocument> Find(std::string_view project_id,
                                                  std::string_view document_id);

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, documentrecords::WorkspaceDocument> documents_;
  std::map<std::string, projects::ProjectConfig> configs_;
  std::map<std::string, Version> versions_;  // by version id
};

}  // namespace pluvo::service::generation::inputs
