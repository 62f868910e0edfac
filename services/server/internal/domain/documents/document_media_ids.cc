#include "services/server/internal/domain/documents/document_media_ids.h"

#include <re2/re2.h>

#include <optional>
#include <set>

#include "packages/base/url.h"
#include "packages/markdownblocks/media_references.h"

namespace pluvo::domain::documents {
namespace {

const RE2& RouteMediaPattern() {
  // Leaked on purpose: compiled once, shared by every thread until the process ends.
  static const RE2& re = *new RE2(
      R"(/api/v1/(?:asset-catalog/assets|media-assets)/([A-Za-z0-9_.-]+)/(?:content|cover|thumbnail))");
  return re;
}

const RE2& AssetLinkPattern() {
  static const RE2& re = *new RE2(R"(asset://([^/?#\s)>]+))");
  return re;
}

}  // namespace

std::vector<std::string> DocumentMediaIDs(std::string_view markdown) {
  // Both forms of a reference hold a '/'.
  if (markdown.find('/') == std::string_view::npos) return {};
  std::set<std::string> ids;
  std::string id;
  re2::StringPiece rest(markdown.data(), markdown.size());
  while (RE2::FindAndConsume(&rest, RouteMediaPattern(), &id)) ids.insert(id);
  rest = re2::StringPiece(markdown.data(), markdown.size());
  while (RE2::FindAndConsume(&rest, AssetLinkPattern(), &id)) {
    std::optional<std::string> decoded = PercentDecode(id);
    if (decoded && !decoded->empty()) ids.insert(std::move(*decoded));
  }
  return {ids.begin(), ids.end()};
}

std::vector<std::string> BlockMediaIDs(std::string_view block_text) {
  // Every reference needs a '/' of the text itself or one an entity stands for: a block
  // with neither holds none and is not parsed for one.
  if (block_text.find('/') == std::string_view::npos &&
      block_text.find('&') == std::string_view::npos) {
    return {};
  }
  std::string sources;
  for (const std::string& source : markdownblocks::MediaReferenceSources(block_text)) {
    if (!sources.empty()) sources += '\n';
    sources += source;
  }
  return DocumentMediaIDs(sources);
}

}  // namespace pluvo::domain::documents
