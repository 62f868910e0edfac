// Synchronous providers for the registry's tests: each runs a function the test gives it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "packages/generationengine/plugin.h"
#include "packages/generationengine/providers.h"

namespace pluvo::generationengine::runtime::testing {

using GenerateFn = std::function<Result<Response>(const Context&, const Request&)>;

class FuncProvider final : public Provider {
 public:
  explicit FuncProvider(GenerateFn generate) : generate_(std::move(generate)) {}
  Result<Response> Generate(const Context& ctx, const Request& request) override {
    return generate_(ctx, request);
  }
  Result<Response> Get(const Context&, const std::string& id) override {
    Response response;
    response.id = id;
    return response;
  }
  std::string Name() const override { return "func"; }

 private:
  GenerateFn generate_;
};

// Makes every provider of the plug-in run generate.
inline void RunWith(Plugin& plugin, GenerateFn generate) {
  plugin.create = [generate](const Context&,
                             const ModelRoute&) -> Result<std::shared_ptr<Provider>> {
    return std::shared_ptr<Provider>(std::make_shared<FuncProvider>(generate));
  };
}

// A provider that answers with the route it was asked for.
inline Result<Response> Echo(const Context&, const Request& request) {
  Response response;
  response.model = request.model;
  response.text = request.route_id;
  return response;
}

}  // namespace pluvo::generationengine::runtime::testing
