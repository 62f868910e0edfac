// InlineReferences: data URIs among an execution request's reference URLs are saved into
// the media library before a plug-in sees them, and replaced by the saved asset's URL.
//
//   InlineReferences inline_refs(media_store);   // may be null: no media library
//   PLUVO_ASSIGN_OR_RETURN(generation::Request compacted, inline_refs.Compact(ctx, request));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/records.h"

namespace pluvo::service::generation::inputs {

// "素材库不可用，无法保存参考素材" and "参考素材类型无效".
const Error& ErrInlineReferenceStoreUnavailable();
const Error& ErrInvalidInlineReferenceType();

struct InlineReferenceSaveOptions {
  std::string project_id;
  std::string source;
};

// The saved asset, as far as the request needs it.
struct InlineReferenceAsset {
  std::string id;
  std::string url;
};

// The media facade's save of Base64 content or a data URI (whose own MIME type wins).
class InlineReferenceStore {
 public:
  virtual ~InlineReferenceStore() = default;
  virtual Result<InlineReferenceAsset> SaveBase64WithContext(
      const Context& ctx, std::string_view kind, std::string_view mime_type, std::string_view data,
      std::string_view file_name, const InlineReferenceSaveOptions& options) = 0;
};

class InlineReferences {
 public:
  explicit InlineReferences(std::shared_ptr<InlineReferenceStore> store)
      : store_(std::move(store)) {}

  // The request with each data URI replaced by its saved asset's URL; stops at the first
  // failure (what was saved before stays saved). The caller's request is not changed.
  [[nodiscard]] Result<generationengine::Request> Compact(const Context& ctx,
                                                          generationengine::Request request) const;

 private:
  std::shared_ptr<InlineReferenceStore> store_;
};

}  // namespace pluvo::service::generation::inputs
