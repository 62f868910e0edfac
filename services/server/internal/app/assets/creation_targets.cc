/*
 * Checks that a document section is still an active target, adds an asset to that section's
 * candidate list, and builds the scope id that names the list. Appending validates first and stops
 * on any error, so nothing is added for a section that is gone. In the scope id the project,
 * document and section are percent-encoded, so a colon inside one of them cannot pass for a
 * separator.
 */
#include "services/server/internal/app/assets/creation_targets.h"

#include <cctype>

#include "packages/base/format.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::app::assets {
namespace {

// The scope ids are shared with the web client, which builds them with its URI component
// encoder: the same bytes stay unescaped here.
std::string ComponentEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned bytes keep the isalnum argument in range and the table index non-negative: 0xE6 gives
  // c >> 4 = 14 and c & 0x0f = 6, hence "%E6".
  for (unsigned char c : text) {
    if (std::isalnum(c) ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0x0f]};
    }
  }
  return out;
}

}  // namespace

Error ValidateCreationTarget(const Context& ctx, const service::documents::Service* documents,
                             std::string_view project_id, std::string_view document_id,
                             std::string_view section_id) {
  PLUVO_TRY(ctx.Err());
  if (!documents) return Error("document store is not configured");
  PLUVO_ASSIGN_OR_RETURN(service::documents::ProjectSectionsResponse listed,
                         documents->ListProjectSections(ctx, project_id));
  // An absent list counts as no match and falls through to the error below.
  if (listed.sections) {
    for (const auto& section : *listed.sections) {
      // One entry has to match on all three: a section id found under another document, or one
      // with another status, does not count.
      if (section.document_id == document_id && section.section_id == section_id &&
          section.status == "active") {
        return Error();
      }
    }
  }
  // Wrapping with %w keeps the domain error recognizable to callers while the text is meant for
  // the user.
  return Errorf("%w: 关联文档或分镜已不存在，请重新选择有效目标。", domain::ErrInvalidCatalogData);
}

Error AppendCreationCandidate(const Context& ctx, const service::documents::Service* documents,
                              const service::generation::lists::GenerationListAssetService& lists,
                              std::string_view project_id, std::string_view document_id,
                              std::string_view section_id, std::string_view asset_id,
                              std::string_view kind) {
  PLUVO_TRY(ValidateCreationTarget(ctx, documents, project_id, document_id, section_id));
  domain::generationrecords::AddGenerationListAssetsRequest request{
      .scope_id = SectionScopeID(project_id, document_id, section_id, kind),
      .document_id = std::string(document_id),
      .section_id = std::string(section_id),
      .kind = std::string(kind),
      .asset_ids = {std::string(asset_id)},
  };
  return lists.AddGenerationListAssets(ctx, project_id, request).error();
}

std::string SectionScopeID(std::string_view project_id, std::string_view document_id,
                           std::string_view section_id, std::string_view kind) {
  std::string id = "agent:" + ComponentEscape(project_id) +
                   ":section:" + ComponentEscape(document_id) + ":" + ComponentEscape(section_id);
  // The comparison is exact, and any other kind is appended unescaped, as the last part.
  if (kind != "image") {
    id += ":";
    id += kind;
  }
  return id;
}

}  // namespace pluvo::app::assets
