// Service: synchronous text completions that create no task — plain text on an explicitly
// chosen route, and image understanding that sends images with the prompt.
//
//   Service text(runtime, runtime_err, catalog, std::chrono::seconds(1000));
//   PLUVO_ASSIGN_OR_RETURN(std::string answer, text.CompleteRoute(ctx, {.prompt = "Hi",
//                                                                        .route_id = "r"}));
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/generation/text/text_sources.h"

namespace pluvo::service::generation::text {

inline constexpr size_t kMaxCompletionBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxInlineImageBytes = 24 * 1024 * 1024;
inline constexpr size_t kImageReferenceBudget = 32 * 1024 * 1024;

struct RouteCompletionRequest {
  std::string prompt;
  std::string system_instruction;
  std::string context;
  std::string route_id;
  std::string model;
  contract::Params params;
};

// Either inline bytes or a URI, never both.
struct ImageInput {
  std::string data;
  std::string mime_type;  // detected from data when empty
  std::string name;
  std::string uri;
};

struct MultimodalCompletionRequest {
  std::string prompt;
  std::vector<ImageInput> images;
  std::string route_id;
  std::string model;
  contract::Params params;
};

// The text collected so far, with the error that ended the completion.
struct Completion {
  std::string text;
  Error err;
};

class Service {
 public:
  Service(std::shared_ptr<TextRuntime> runtime, Error runtime_err,
          std::shared_ptr<const CatalogView> catalog, std::chrono::milliseconds time_limit);

  // A streamed completion answers the text it collected before a stream error.
  [[nodiscard]] Completion CompleteRoute(const Context& ctx,
                                         const RouteCompletionRequest& request) const;
  // Only a completed response's text is an answer.
  [[nodiscard]] Result<std::string> CompleteMultimodal(
      const Context& ctx, const MultimodalCompletionRequest& request) const;

 private:
  std::shared_ptr<TextRuntime> runtime_;
  Error runtime_err_;
  std::shared_ptr<const CatalogView> catalog_;
  std::chrono::milliseconds time_limit_;
};

// The image references of a call, in order, within the references budget: trimmed URIs and
// data URIs of inline bytes.
[[nodiscard]] Result<std::vector<std::string>> ImageReferences(
    const std::vector<ImageInput>& images);

}  // namespace pluvo::service::generation::text
