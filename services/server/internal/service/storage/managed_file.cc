/*
 * Decides by category and relative path whether a file is managed: two categories match a fixed
 * name pattern, diagnostics asks the logging code, and any other id is refused.
 */
#include "services/server/internal/service/storage/managed_file.h"

#include <re2/re2.h>

#include "services/server/internal/platform/logging/diagnostics.h"
#include "services/server/internal/service/storage/records.h"

namespace pluvo::service::storage {
namespace {

const RE2& ThumbnailPattern() {
  // Compiled once, on first use; the initialization of a local static is thread-safe.
  static const RE2 re(R"(^[0-9a-f]{2}/[0-9a-f]{64}\.jpg(?:\.palette\.json|\.used)?$)");
  return re;
}

const RE2& PosterPattern() {
  // The name admits no '/', so only posters directly in the category root match.
  static const RE2 re(R"(^[a-zA-Z0-9_-]+\.poster\.jpg(?:\.used)?$)");
  return re;
}

}  // namespace

bool ManagedFile(std::string_view category_id, std::string_view rel) {
  if (category_id == kCategoryImageThumbnails) return RE2::FullMatch(rel, ThumbnailPattern());
  if (category_id == kCategoryMediaPosters) return RE2::FullMatch(rel, PosterPattern());
  if (category_id == kCategoryDiagnostics) return platform::logging::IsDiagnosticFile(rel);
  return false;
}

}  // namespace pluvo::service::storage
