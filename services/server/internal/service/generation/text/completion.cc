/*
 * Answers a text prompt, with or without images, in one blocking call. Both entry points trim
 * their input, look the route up in the catalog, build a request from it and run it under the
 * service's time limit, streaming when the runtime supports that for the route and calling a
 * provider otherwise. A multimodal call without images is handed to the plain text path. The two
 * paths treat trouble differently: plain text returns what was collected beside the error, while
 * image understanding gives up the partial text.
 */
#include "services/server/internal/service/generation/text/completion.h"

#include "packages/base/base64.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/generation/text/detect_mime.h"

namespace pluvo::service::generation::text {

namespace {

// Appends each piece while the result stays within the completion cap.
TextPieceSink Collector(std::string* out) {
  // The sink keeps a raw pointer, so the string must outlive the stream call. A piece that would
  // pass the cap is refused whole and the earlier text stays; an exact fit is accepted.
  return [out](std::string_view piece) -> Error {
    if (out->size() + piece.size() > kMaxCompletionBytes) {
      return Errorf("文本结果超过大小限制");
    }
    out->append(piece);
    return Error();
  };
}

// A blank model falls back to the route's own. The caller still has to fill in the prompt, params
// and references.
contract::Request TextRequest(const contract::ModelRoute& route, std::string_view model) {
  contract::Request request;
  request.kind = "text";
  request.route_id = route.id;
  request.family_id = route.family_id;
  request.version_id = route.version_id;
  request.provider = route.provider;
  std::string trimmed = strings::TrimSpaceCopy(model);
  request.model = trimmed.empty() ? route.model : trimmed;
  return request;
}

// Each started group of 3 bytes becomes 4 characters: 1 byte gives 4, 4 bytes give 8.
size_t PaddedBase64Length(size_t bytes) { return (bytes + 2) / 3 * 4; }

}  // namespace

Service::Service(std::shared_ptr<TextRuntime> runtime, Error runtime_err,
                 std::shared_ptr<const CatalogView> catalog, std::chrono::milliseconds time_limit)
    : runtime_(std::move(runtime)),
      runtime_err_(std::move(runtime_err)),
      catalog_(std::move(catalog)),
      time_limit_(time_limit) {}

Completion Service::CompleteRoute(const Context& ctx, const RouteCompletionRequest& in) const {
  std::string prompt = strings::TrimSpaceCopy(in.prompt);
  if (prompt.empty()) return {"", Errorf("prompt is required")};
  std::string route_id = strings::TrimSpaceCopy(in.route_id);
  if (route_id.empty()) return {"", Errorf("普通文本生成需要明确选择模型路由")};
  Result<contract::ModelRoute> route = catalog_->TextRoute(route_id);
  if (!route.ok()) return {"", route.error()};

  contract::Request request = TextRequest(*route, in.model);
  request.prompt = prompt;
  request.system_instruction = strings::TrimSpaceCopy(in.system_instruction);
  request.context = strings::TrimSpaceCopy(in.context);
  request.params = in.params;

  auto [limited, cancel] = WithTimeout(ctx, time_limit_);
  OnExit cancel_on_exit([cancel] { cancel(); });
  // A null runtime is fine here, since the catalog's provider can still answer.
  if (runtime_ && runtime_->SupportsTextStream(route_id)) {
    std::string text;
    Error err = runtime_->StreamText(limited, request, Collector(&text));
    return {std::move(text), err};
  }
  Result<std::shared_ptr<contract::Provider>> provider = catalog_->NewProvider(*route);
  if (!provider.ok()) return {"", provider.error()};
  Result<contract::Response> response = (*provider)->Generate(limited, request);
  if (!response.ok()) return {"", response.error()};
  return {response->text, Error()};
}

Result<std::vector<std::string>> ImageReferences(const std::vector<ImageInput>& images) {
  std::vector<std::string> references;
  size_t budget = kImageReferenceBudget;
  for (const ImageInput& image : images) {
    std::string uri = strings::TrimSpaceCopy(image.uri);
    std::string reference;
    // The URI is already trimmed, so a blank one beside inline bytes counts as absent.
    if (!uri.empty() && !image.data.empty()) return Errorf("图片数据和地址只能提供一个");
    if (!uri.empty()) {
      reference = std::move(uri);
    } else {
      if (image.data.empty()) return Errorf("图片数据或地址不能为空");
      // Checked before the Base64 text is built, so an oversized image costs no copy.
      if (image.data.size() > kMaxInlineImageBytes ||
          budget < PaddedBase64Length(image.data.size()) + image.mime_type.size() + 32) {
        return Errorf("内联图片总量超过客户端请求预算，请使用图片 URL");
      }
      // A type given by the caller wins over detection: " IMAGE/GIF " becomes "image/gif" without
      // a look at the bytes.
      std::string mime = strings::ToLower(strings::TrimSpaceCopy(image.mime_type));
      if (mime.empty()) mime = DetectMIME(image.data);
      // 5 and 8 are the lengths of "data:" and ";base64,".
      reference.reserve(5 + mime.size() + 8 + PaddedBase64Length(image.data.size()));
      reference.append("data:").append(mime).append(";base64,");
      AppendBase64(&reference, image.data);
    }
    // Measures the finished reference, including a detected type that the estimate above could not
    // count. It also keeps the unsigned subtraction below from wrapping.
    if (reference.size() > budget) return Errorf("图片引用总量超过客户端请求预算");
    budget -= reference.size();
    references.push_back(std::move(reference));
  }
  return references;
}

Result<std::string> Service::CompleteMultimodal(const Context& ctx,
                                                const MultimodalCompletionRequest& in) const {
  std::string prompt = strings::TrimSpaceCopy(in.prompt);
  if (prompt.empty()) return Errorf("prompt is required");
  if (in.images.empty()) {
    Completion done = CompleteRoute(
        ctx, {.prompt = prompt, .route_id = in.route_id, .model = in.model, .params = in.params});
    if (done.err) return done.err;
    return done.text;
  }
  const std::string route_id = strings::TrimSpaceCopy(in.route_id);
  PLUVO_ASSIGN_OR_RETURN(contract::ModelRoute route, catalog_->VisionRoute(route_id));
  // A limit of zero or less means no limit. Counting comes before encoding, so a refused call
  // builds no Base64.
  if (route.max_reference_urls > 0 &&
      in.images.size() > static_cast<size_t>(route.max_reference_urls)) {
    return Errorf("此模型最多支持 %d 张图片", route.max_reference_urls);
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> references, ImageReferences(in.images));

  contract::Request request = TextRequest(route, in.model);
  request.prompt = prompt;
  request.reference_urls = std::move(references);
  request.params = in.params;
  // Reached after the input checks, so a bad request is reported ahead of a missing runtime.
  if (!runtime_) {
    return runtime_err_ ? runtime_err_ : Errorf("generation plugins are not installed");
  }
  // Runs under the caller's context; the time limit starts after it.
  PLUVO_TRY(runtime_->Preflight(ctx, request));

  auto [limited, cancel] = WithTimeout(ctx, time_limit_);
  OnExit cancel_on_exit([cancel] { cancel(); });
  if (runtime_->SupportsTextStream(route.id)) {
    std::string text;
    PLUVO_TRY(runtime_->StreamText(limited, request, Collector(&text)));
    return text;
  }
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<contract::Provider> provider,
                         runtime_->Provider(limited, route.id));
  PLUVO_ASSIGN_OR_RETURN(contract::Response response, provider->Generate(limited, request));
  // The streamed path gets its cap from Collector; here the whole response is measured.
  if (response.status != "completed" || response.text.size() > kMaxCompletionBytes) {
    return Errorf("图片理解未返回完整文本结果");
  }
  return response.text;
}

}  // namespace pluvo::service::generation::text
