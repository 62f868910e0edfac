/*
 * Turns a gateway answer into records or refuses it whole, and judges single entries afterwards.
 * DecodeManifest parses the body first and then looks at schema version, revision and model count;
 * it does not look at ids, labels or links. Those belong to CheckDeclaration, which takes one
 * decoded entry, so a bad entry need not cost the others. Both report one fixed message per stage,
 * without saying which rule failed.
 */
#include "packages/providers/quorvel/manifest.h"

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/providers/quorvel/gateway.h"

namespace pluvo::providers::quorvel {
namespace {

Error UnsupportedFormat() { return Error("Quorvel 模型目录版本或格式不受支持"); }
bool IDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The limit counts bytes, not characters: at 3 bytes per Chinese character in UTF-8, 80 bytes hold
// at most 26.
bool LabelOK(std::string_view label, size_t max_bytes) {
  return !strings::Trim(label, " ").empty() && label.size() <= max_bytes;
}

bool DocURLOK(std::string_view doc) {
  if (doc.empty()) return true;
  if (doc.size() > 2048) return false;
  Result<URL> url = ParseURL(doc);
  return url.ok() && url->scheme == "https" && !url->host.empty() && !url->user.has_value();
}

}  // namespace

Error InvalidDeclaration() { return Error("Quorvel 模型声明无效或超出当前客户端协议能力"); }

bool ValidCatalogID(std::string_view text) {
  // The empty test must stay ahead of front(), which is undefined on an empty view.
  if (text.empty() || text.size() > 160 || !IDChar(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!IDChar(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

Result<Manifest> DecodeManifest(std::string_view body) {
  Manifest manifest;
  if (json::UnmarshalComplete(body, &manifest)) return UnsupportedFormat();
  if (manifest.schema_version != kSupportedSchemaVersion || !ValidDigest(manifest.revision) ||
      manifest.models.size() > kMaxManifestModels) {
    return UnsupportedFormat();
  }
  return manifest;
}

Error CheckDeclaration(const ManifestModel& model) {
  for (const std::string* id : {&model.id, &model.route_id, &model.version_id, &model.family_id,
                                &model.product_version_id}) {
    if (!ValidCatalogID(*id)) return InvalidDeclaration();
  }
  if (!model.route_id.starts_with("quorvel.") || !LabelOK(model.label, 160) ||
      !LabelOK(model.family_label, 80) || !DocURLOK(model.doc_url)) {
    return InvalidDeclaration();
  }
  return Error();
}

}  // namespace pluvo::providers::quorvel
