/*
 * Moves inline data out of a request's reference list: each data URI is handed to the store and
 * the returned URL is written into the same slot, so the order of the list is kept. For a video
 * request the kind and MIME type are read from the URI's header through ParseMediaType; other
 * requests pass "image" and a blank type.
 */
#include "services/server/internal/service/generation/inputs/inline_references.h"

#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/generation/inputs/media_type.h"

namespace pluvo::service::generation::inputs {
namespace {

// The asset kind a data URI of a video request is saved as, from its media type.
Result<std::pair<std::string, std::string>> VideoRequestKindAndType(std::string_view uri) {
  // Needs a URI that passed IsDataURI, since substr throws on text shorter than five characters.
  // "data:Audio/MPEG;base64,AAAA" is cut to "Audio/MPEG", which gives "audio" and "audio/mpeg".
  std::string_view header = strings::TrimSpace(uri).substr(5);  // after "data:"
  header = header.substr(0, header.find(','));
  header = strings::TrimSuffix(header, ";base64");
  std::optional<std::string> type = ParseMediaType(header);
  if (!type.has_value()) return ErrInvalidInlineReferenceType();
  // Any type that is neither audio nor video keeps this kind, even "text/plain".
  std::string kind = "image";
  if (strings::HasPrefix(*type, "audio/")) kind = "audio";
  if (strings::HasPrefix(*type, "video/")) kind = "video";
  return std::make_pair(std::move(kind), std::move(*type));
}

bool IsDataURI(std::string_view url) {
  // Only the prefix is compared: the payload may be hundreds of megabytes.
  const std::string_view text = strings::TrimSpace(url);
  return text.size() >= 5 && strings::EqualFoldASCII(text.substr(0, 5), "data:");
}

}  // namespace

const Error& ErrInlineReferenceStoreUnavailable() {
  static const Error err = Sentinel("素材库不可用，无法保存参考素材", ErrorKind::kUnavailable);
  return err;
}
const Error& ErrInvalidInlineReferenceType() {
  static const Error err = Sentinel("参考素材类型无效", ErrorKind::kInvalidInput);
  return err;
}

Result<generationengine::Request> InlineReferences::Compact(
    const Context& ctx, generationengine::Request request) const {
  PLUVO_TRY(ctx.Err());
  std::vector<std::string>& urls = request.reference_urls;
  for (std::string& url : urls) {
    if (!IsDataURI(url)) continue;
    // Checked only once a data URI turns up, so a request with plain URLs alone works without a
    // store.
    if (store_ == nullptr) return ErrInlineReferenceStoreUnavailable();
    std::string kind = "image";
    std::string mime_type;
    if (request.kind == "video") {
      PLUVO_ASSIGN_OR_RETURN(auto kind_and_type, VideoRequestKindAndType(url));
      kind = std::move(kind_and_type.first);
      mime_type = std::move(kind_and_type.second);
    }
    Result<InlineReferenceAsset> saved = store_->SaveBase64WithContext(
        ctx, kind, mime_type, url, "",
        InlineReferenceSaveOptions{.project_id = request.project_id, .source = "upload"});
    if (!saved.ok()) return Errorf("保存参考素材失败: %w", saved.error());
    url = saved->url;
  }
  return request;
}

}  // namespace pluvo::service::generation::inputs
