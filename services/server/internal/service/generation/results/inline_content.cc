#include "services/server/internal/service/generation/results/inline_content.h"

#include <memory>
#include <string>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/media/base64_stream.h"
#include "services/server/internal/service/media/media_assets.h"

namespace pluvo::service::generation::results {
namespace {

using generationengine::Asset;

constexpr std::string_view kFallbackMIMEType = "application/octet-stream";

// The decoded content as the artifact store reads it.
class DecodedContent final : public generationengine::ByteStream {
 public:
  explicit DecodedContent(std::string_view payload) : in_(payload) {}
  Result<size_t> Read(char* buffer, size_t size) override { return in_.Read(buffer, size); }
  Error Close() override { return Error(); }

 private:
  media::Base64DecodingReader in_;
};

struct InlineContent {
  std::string_view text;     // the whole inline text, as given
  std::string_view payload;  // its base64 part
  std::string mime_type;
};

// The same reading of inline text as the media library's base64 save: a data URI (after
// trimming) must end its header in ";base64" and names its own media type; anything else is
// base64 of the asset's own type.
Result<InlineContent> InlineContentOf(const Asset& asset) {
  const std::string_view text = asset.base64.empty() ? asset.url : asset.base64;
  InlineContent content{.text = text, .payload = text, .mime_type = asset.mime_type};
  const std::string_view trimmed = strings::TrimSpace(text);
  if (strings::HasPrefix(trimmed, "data:")) {
    const size_t comma = trimmed.find(',');
    if (comma == std::string_view::npos) return media::ErrInvalidDataURI;
    const std::string_view header = trimmed.substr(0, comma);
    constexpr std::string_view kSuffix = ";base64";
    if (header.size() < kSuffix.size() ||
        header.substr(header.size() - kSuffix.size()) != kSuffix) {
      return media::ErrInvalidDataURI;
    }
    content.mime_type = std::string(header.substr(5, header.size() - 5 - kSuffix.size()));
    content.payload = trimmed.substr(comma + 1);
  }
  if (strings::TrimSpace(content.mime_type).empty()) content.mime_type = kFallbackMIMEType;
  return content;
}

// Inline content an artifact can take: an artifact needs a kind, and the asset keeps its own.
bool HasInlineText(const Asset& asset) {
  return !asset.kind.empty() &&
         (!asset.base64.empty() ||
          strings::HasPrefix(strings::ToLowerASCII(strings::TrimSpace(asset.url).substr(0, 5)),
                             "data:"));
}

}  // namespace

bool HoldsInlineContent(const generationengine::Response& response) {
  for (const Asset& asset : response.assets) {
    if (HasInlineText(asset)) return true;
  }
  return false;
}

Result<generationengine::Response> MoveInlineContent(const Context& ctx,
                                                     const generationengine::ArtifactSink& sink,
                                                     std::string_view scope,
                                                     generationengine::Response response) {
  for (size_t i = 0; i < response.assets.size(); ++i) {
    Asset& asset = response.assets[i];
    if (!HasInlineText(asset)) continue;
    PLUVO_ASSIGN_OR_RETURN(InlineContent content, InlineContentOf(asset));
    const std::string_view payload = content.payload;
    PLUVO_ASSIGN_OR_RETURN(
        Asset stored,
        sink(ctx, generationengine::ArtifactInput{
                      .key = "results/" + std::string(scope) + "/" + std::to_string(i) + "/" +
                             crypto::Sha256Hex(content.text),
                      .kind = asset.kind,
                      .mime_type = content.mime_type,
                      .open = [payload](const Context&)
                          -> Result<std::unique_ptr<generationengine::ByteStream>> {
                        return std::unique_ptr<generationengine::ByteStream>(
                            std::make_unique<DecodedContent>(payload));
                      }}));
    asset.url = std::move(stored.url);
    asset.base64.clear();
    asset.base64.shrink_to_fit();
    asset.mime_type = std::move(stored.mime_type);
  }
  return response;
}

}  // namespace pluvo::service::generation::results
