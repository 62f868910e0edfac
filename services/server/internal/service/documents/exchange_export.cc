// Export of one stored document as an exchange file.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/service/documentrecords/document_category.h"
#include "services/server/internal/service/documentrecords/document_media_ids.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"
#include "services/server/internal/service/documents/document_snapshot.h"
#include "services/server/internal/service/documents/exchange_codec.h"
#include "services/server/internal/service/documents/service.h"

namespace pluvo::service::documents {
namespace {

// Both warnings go out with every successful export, whatever the document holds.
constexpr std::string_view kExportWarningScope =
    "仅导出文档当前内容、分类、标签和身份；项目文件夹、生成记录、历史及素材源文件不随文档打包。";
constexpr std::string_view kExportWarningCopy =
    "重新导入会创建副本并分配新的文档与章节身份；外部引用须在目标项目中存在。";

// A registered section that carries what the file cannot: a re-import would lose it.
bool ExportWouldLose(const repository::documents::DocumentSectionModel& row,
                     std::string_view category) {
  // Rows in any other state don't block an export.
  if (row.status != repository::documents::kSectionActive) return false;
  // Empty metadata and the exact text "{}" both count as none. A title that differs from the
  // observed one, or a type that differs from the document's normalized category, also blocks the
  // export.
  return !row.subtype.empty() || (!row.metadata_json.empty() && row.metadata_json != "{}") ||
         row.title != row.observed_title ||
         row.section_type != documentrecords::NormalizeDocumentCategoryValue(category);
}

}  // namespace

Result<DocumentExport> Service::ExportDocument(const Context& ctx, std::string_view project_id,
                                               std::string_view document_id,
                                               std::string_view format,
                                               int64_t expected_version) const {
  PLUVO_TRY(RequireDatabaseDocuments(ctx, project_id));
  const std::string project = domain::CleanProjectID(project_id);
  // Held until the function returns, so the document row and the section rows are read under the
  // same lock.
  ProjectLock lock = ReadProject(project);
  PLUVO_ASSIGN_OR_RETURN(repository::documents::DocumentContentModel row,
                         contents_->Get(ctx, project, document_id));
  // The caller must name the version it saw; 0 doesn't mean "any". With version 5 stored, 4 and 0
  // both give a conflict.
  if (expected_version <= 0 || expected_version != row.version) {
    return documentrecords::NewWorkspaceVersionConflictError(row.document_id, expected_version,
                                                             row.version);
  }
  DocumentContentSnapshot snapshot;
  // Supplies the fields that aren't replaced below, such as the folder, tags and identity.
  if (Error err = DecodeExchangeObject(row.snapshot_json, &snapshot)) {
    return Errorf("%w: %v", ErrInvalidDocumentInput, err);
  }
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocument doc, DecodeDatabaseDocument(row));
  // The file is written as version 2 without block identities, and its body and asset list are
  // derived afresh from the document's current text.
  snapshot.schema_version = 2;
  snapshot.document.block_identities.clear();
  snapshot.document.body = DatabaseDocumentBlocks(doc.content);
  snapshot.document.asset_ids = documentrecords::DocumentMediaIDs(doc.content);

  // Without a section store there is nothing to check.
  if (sections_) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<repository::documents::DocumentSectionModel> rows,
                           sections_->ListProjectSections(ctx, project));
    for (const repository::documents::DocumentSectionModel& section : rows) {
      // The rows cover the whole project, so other documents' sections are skipped; one match
      // refuses the export.
      if (section.document_id == doc.id && ExportWouldLose(section, doc.category)) {
        return Errorf("%w: 此文档包含当前交换格式无法保留的章节登记信息，暂不能导出",
                      ErrInvalidDocumentInput);
      }
    }
  }
  Result<std::string> content = EncodeDocumentExchange(format, snapshot);
  // An unknown format word surfaces here, as invalid input.
  if (!content.ok()) return Errorf("%w: %v", ErrInvalidDocumentInput, content.error());
  return DocumentExport{
      .content = std::move(content).value(),
      .title = doc.title,
      .format = std::string(format),
      .version = doc.version,
      .warnings = {std::string(kExportWarningScope), std::string(kExportWarningCopy)}};
}

}  // namespace pluvo::service::documents
