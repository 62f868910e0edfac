/*
 * Turns a plug-in's JSON request into one call on the application's AssetHost and the answer back
 * into JSON. Both functions decode, check the fields and return at the first refusal, so the host
 * sees only requests of the right shape. The call's temporary directory is where the two sides
 * meet: staging has the host write into a new directory there, and importing takes a file from its
 * exports directory.
 */
#include "services/server/internal/service/plugintoolhost/asset_services.h"

#include "packages/base/filepath.h"
#include "packages/base/json.h"
#include "services/server/internal/service/plugintoolhost/file_copy.h"
#include "services/server/internal/service/plugintoolhost/host_errors.h"
#include "services/server/internal/service/plugintoolhost/host_records.h"
#include "services/server/internal/service/plugintoolhost/host_request.h"

namespace pluvo::service::plugintoolhost {
namespace {

// Both ends are allowed: 1 byte up to 21474836480. Zero is refused, so a limit that was never set
// does not pass.
bool ValidMaxBytes(int64_t max_bytes) { return max_bytes >= 1 && max_bytes <= kMaxAssetBytes; }

// Lengths count bytes, and max itself still passes.
bool ValidImportText(const std::string& text, size_t max) {
  return !text.empty() && text.size() <= max && !HasLineBreakOrNul(text);
}

// Accepts a bare name only: a/b.png fails because its base name is b.png.
bool ValidFilename(const std::string& filename) {
  // "." and ".." are their own base names but name no file.
  return !filename.empty() && filename != "." && filename != ".." &&
         filepath::Base(filename) == filename && filename.find('\\') == std::string::npos &&
         !HasLineBreakOrNul(filename);
}

}  // namespace

Result<json::Raw> StageAsset(const Context& ctx, AssetHost* assets, const std::string& project_id,
                             const std::string& call_temp_dir, const json::Raw& input) {
  if (assets == nullptr) return kErrAssetHostUnavailable;
  AssetRequest request;
  PLUVO_TRY(DecodeHostRequest(input, &request));
  if (!ValidMaxBytes(request.max_bytes) || request.id.empty() || request.id.size() > 128) {
    return kErrInvalidAssetRequest;
  }
  if (request.scope != "" && request.scope != "project" && request.scope != "global") {
    return kErrInvalidAssetScope;
  }
  if (request.kind != "image" && request.kind != "video" && request.kind != "audio") {
    return kErrInvalidAssetKind;
  }
  // Each request gets a directory of its own, so the name "input" is free when the host creates
  // the file exclusively, even if the same plug-in call has staged before.
  PLUVO_ASSIGN_OR_RETURN(std::string dir, MakeTempDir(call_temp_dir, "asset-"));
  const std::string target = filepath::Join(dir, "input");
  PLUVO_TRY(assets->Stage(ctx, project_id, request.scope, request.id, request.kind, target,
                          request.max_bytes));
  return json::Raw(json::Marshal(StagedFile{.path = target}));
}

Result<json::Raw> ImportAsset(const Context& ctx, AssetHost* assets, const std::string& project_id,
                              const std::string& call_temp_dir, const json::Raw& input) {
  if (assets == nullptr) return kErrAssetHostUnavailable;
  AssetImportRequest request;
  PLUVO_TRY(DecodeHostRequest(input, &request));
  // The prefix is tested on what LocalPath gives, and that same value is joined below. The slash
  // in the prefix refuses exports-old/a as well as exports itself.
  Result<std::string> path = LocalPath(request.path);
  if (!path.ok() || !path->starts_with("exports/")) return kErrImportOutsideExports;
  if (!ValidMaxBytes(request.max_bytes) || !ValidImportText(request.operation_id, 256) ||
      !ValidImportText(request.source_identity, 4096) ||
      !request.source_identity.starts_with('/')) {
    return kErrInvalidAssetImport;
  }
  if (!ValidFilename(request.filename)) return kErrInvalidAssetFilename;
  PLUVO_ASSIGN_OR_RETURN(
      std::string id, assets->Import(ctx, project_id, call_temp_dir,
                                     filepath::Join(call_temp_dir, *path), request.source_identity,
                                     request.filename, request.operation_id, request.max_bytes));
  return json::Raw(json::Marshal(ImportedAsset{.id = id}));
}

}  // namespace pluvo::service::plugintoolhost
