/*
 * Passes each projection call straight to the matching method of rows_, with the arguments in the
 * same order and the result or error returned unchanged. Nothing is cached, checked or locked in
 * between, so what a query answers is decided wholly by rows_ and the arguments of that call.
 */
#include "services/server/internal/service/assetcatalog/legacy/database_projection.h"

namespace pluvo::service::assetcatalog::legacy {

// A failure to store the changes comes back as the returned error; there is no retry here, so the
// caller decides what happens to the revision.
Error DatabaseProjection::Project(const Context& ctx, const domain::CatalogScope& scope,
                                  int64_t revision,
                                  const std::vector<domain::CatalogChange>& changes) {
  return rows_.Project(ctx, scope, revision, changes);
}

// The request is the sole input besides the context: no separate scope is passed, unlike in Record
// below.
Result<domain::CatalogPage> DatabaseProjection::Query(const Context& ctx,
                                                      const domain::CatalogQuery& query) {
  return rows_.Query(ctx, query);
}

Result<domain::CatalogRecord> DatabaseProjection::Record(const Context& ctx,
                                                         const domain::CatalogScope& scope,
                                                         std::string_view id) {
  return rows_.Record(ctx, scope, id);
}

Result<std::vector<domain::CatalogLink>> DatabaseProjection::UnresolvedLinks(
    const Context& ctx, const domain::CatalogScope& scope) {
  return rows_.UnresolvedLinks(ctx, scope);
}

// parent_paths and hidden have the same type, so exchanging them would still compile and ask for
// the wrong folders.
Result<std::vector<std::string>> DatabaseProjection::CatalogFolderParents(
    const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
    const std::vector<std::string>& parent_paths, const std::vector<std::string>& hidden) {
  return rows_.CatalogFolderParents(ctx, scope, root, parent_paths, hidden);
}

// root, parent_path and after_id are three adjacent string views; the compiler cannot catch a
// swapped pair, so keep their order when changing the signature.
Result<std::vector<domain::CatalogFolder>> DatabaseProjection::CatalogFolders(
    const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
    std::string_view parent_path, std::string_view after_id, int limit) {
  return rows_.CatalogFolders(ctx, scope, root, parent_path, after_id, limit);
}

Result<domain::CatalogFolder> DatabaseProjection::DirectoryAncestor(
    const Context& ctx, const domain::CatalogScope& scope,
    const domain::CatalogLocation& location) {
  return rows_.DirectoryAncestor(ctx, scope, location);
}

Result<std::vector<domain::CatalogFolder>> DatabaseProjection::DirectoryFolders(
    const Context& ctx, const domain::CatalogDirectoryFolders& request) {
  return rows_.DirectoryFolders(ctx, request);
}

Result<bool> DatabaseProjection::CatalogFolderHasContents(const Context& ctx,
                                                          const domain::CatalogScope& scope,
                                                          const domain::CatalogFolder& folder) {
  return rows_.CatalogFolderHasContents(ctx, scope, folder);
}

// The search text stands where CatalogFolders takes the parent path, between root and after_id.
Result<std::vector<domain::CatalogFolder>> DatabaseProjection::SearchCatalogFolders(
    const Context& ctx, const domain::CatalogScope& scope, std::string_view root,
    std::string_view text, std::string_view after_id, int limit) {
  return rows_.SearchCatalogFolders(ctx, scope, root, text, after_id, limit);
}

Result<std::vector<domain::CatalogLink>> DatabaseProjection::OwnerLinks(
    const Context& ctx, const domain::CatalogScope& scope, std::string_view owner_kind,
    std::string_view owner_id) {
  return rows_.OwnerLinks(ctx, scope, owner_kind, owner_id);
}

}  // namespace pluvo::service::assetcatalog::legacy
