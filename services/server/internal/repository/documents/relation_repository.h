// DocumentRelationRepository: the lineage of a project's documents (`document_relations`),
// one row per link from a source document or section to a document derived from it. Two
// rows are the same relation when project, source document, source section, target and
// type agree (the table's unique identity index); the writer always supplies the row id.
//
//   DocumentRelationRepository relations(db);
//   PLUVO_TRY(relations.ReplaceTargetDerivedRelations(ctx, project, "d2", rows));
//   PLUVO_ASSIGN_OR_RETURN(auto rows, relations.ListDocumentRelations(ctx, project, {}));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/documents/models.h"

namespace pluvo::repository::documents {

inline constexpr std::string_view kRelationDerivedFrom = "derived_from";

// Equalities on the trimmed non-empty ids; the type, lower-cased, defaults to
// "derived_from".
struct DocumentRelationFilter {
  std::string source_document_id;
  std::string source_section_id;
  std::string target_document_id;
  std::string relation_type;
};

// Trimmed and lower-cased; "derived_from" when that leaves nothing.
[[nodiscard]] std::string NormalizeDocumentRelationType(std::string_view type);
// The five identity parts joined by NUL bytes.
[[nodiscard]] std::string DocumentRelationIdentity(const DocumentRelationModel& row);

class DocumentRelationRepository {
 public:
  explicit DocumentRelationRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }

  // Removes every relation whose source or target is one of the ids (trimmed, blanks and
  // repeats dropped); nothing to do for no ids.
  [[nodiscard]] Error DeleteDocumentRelations(const Context& ctx, std::string_view project_id,
                                              const std::vector<std::string>& document_ids) const;
  // By creation time, then source document, source section and id.
  [[nodiscard]] Result<std::vector<DocumentRelationModel>> ListDocumentRelations(
      const Context& ctx, std::string_view project_id, const DocumentRelationFilter& filter) const;
  // Makes the given rows the complete set of "derived_from" relations of the target, in
  // one transaction: rows without a source, self-links and repeated identities are
  // skipped; a row matching a stored identity keeps that row's id, creation and first-seen
  // source facts; stored rows not given again are deleted. A given id that names a row of
  // another project or target fails the call.
  [[nodiscard]] Error ReplaceTargetDerivedRelations(
      const Context& ctx, std::string_view project_id, std::string_view target_document_id,
      const std::vector<DocumentRelationModel>& relations) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::documents
