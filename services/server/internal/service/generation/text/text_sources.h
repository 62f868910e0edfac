// What the text completions need of others: the configured model-catalog view (text and
// image-understanding routes, and a provider for a route) and the plug-in runtime (text
// streams, preflight, providers). The generation service supplies both; tests give doubles.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/records.h"

namespace pluvo::service::generation::text {

namespace contract = generationengine;

class CatalogView {
 public:
  virtual ~CatalogView() = default;
  // Fails for a route missing from the catalog or one that is not a text route.
  virtual Result<contract::ModelRoute> TextRoute(const std::string& route_id) const = 0;
  // A text route that accepts reference URLs; "此模型未声明图片理解能力" otherwise.
  virtual Result<contract::ModelRoute> VisionRoute(const std::string& route_id) const = 0;
  virtual Result<std::shared_ptr<contract::Provider>> NewProvider(
      const contract::ModelRoute& route) const = 0;
};

// Each streamed piece of text; an error ends the stream with it.
using TextPieceSink = std::function<Error(std::string_view piece)>;

class TextRuntime {
 public:
  virtual ~TextRuntime() = default;
  virtual bool SupportsTextStream(const std::string& route_id) const = 0;
  virtual Error StreamText(const Context& ctx, const contract::Request& request,
                           const TextPieceSink& sink) = 0;
  virtual Error Preflight(const Context& ctx, const contract::Request& request) = 0;
  virtual Result<std::shared_ptr<contract::Provider>> Provider(const Context& ctx,
                                                               const std::string& route_id) = 0;
};

}  // namespace pluvo::service::generation::text
