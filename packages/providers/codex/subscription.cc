/*
 * Builds a catalog whose provider, family, version and route are joined by matching id strings,
 * and wraps it in a plug-in whose two callbacks refuse every call. Catalog fills the lists and
 * adds the finished route last; Plugin takes a catalog from it and sets check and create. The
 * callbacks capture nothing and ignore their arguments, so a refusal depends neither on the route
 * passed in nor on earlier calls.
 */
#include "packages/providers/codex/subscription.h"

#include <nlohmann/json.hpp>

#include "packages/base/format.h"
#include "packages/generationengine/errors.h"

namespace pluvo::providers::codex {
namespace {

// Each value serves as its own label, and options keep the order of values. fallback is not
// compared with values, so the caller has to pass one from the list, as "1K" is among 1K, 2K and
// 4K.
generationengine::ParamSpec SelectParam(std::string name, std::string label,
                                        std::vector<std::string> values, std::string fallback) {
  generationengine::ParamSpec spec{.name = std::move(name),
                                   .label = std::move(label),
                                   .type = "select",
                                   .default_value = json::Value(nlohmann::ordered_json(fallback)),
                                   .required = true};
  for (std::string& value : values) spec.options.push_back({.label = value, .value = value});
  return spec;
}

}  // namespace

generationengine::ModelCatalog Catalog() {
  generationengine::ModelCatalog catalog;
  catalog.providers.push_back(
      {.id = kPluginID, .label = "已下线订阅图片", .provider_type = "official"});
  catalog.families.push_back({.id = "gpt-image",
                              .label = "GPT Image",
                              .kind = "image",
                              .description = "支持文生图和参考图编辑"});
  catalog.versions.push_back({.id = "gpt-image-2",
                              .family_id = "gpt-image",
                              .label = "GPT Image 2",
                              .kind = "image",
                              .canonical_model = "gpt-image-2",
                              .capabilities = {.async = false, .supports_reference_urls = true}});
  // family_id, version_id and provider repeat ids pushed above; an id changed in one place has to
  // change in the other, or the route refers to an entry that does not exist.
  generationengine::ModelRoute route{.id = kRouteID,
                                     .family_id = "gpt-image",
                                     .version_id = "gpt-image-2",
                                     .label = "已下线订阅图片",
                                     .kind = "image",
                                     .provider = kPluginID,
                                     .model = "gpt-image-2",
                                     .adapter = "codex.app-server.image-generation",
                                     .async = false,
                                     .supports_reference_urls = true,
                                     .max_reference_urls = 5,
                                     .status = "gated",
                                     .status_reason = kRetiredReason};
  route.params.push_back(
      SelectParam("aspectRatio", "画面比例", {"1:1", "3:2", "2:3", "16:9", "9:16"}, "1:1"));
  route.params.push_back(SelectParam("resolution", "分辨率", {"1K", "2K", "4K"}, "1K"));
  route.params.push_back(SelectParam("quality", "质量", {"auto", "high", "medium", "low"}, "auto"));
  route.params.push_back({.name = "n",
                          .label = "张数",
                          .type = "number",
                          .default_value = json::Value(nlohmann::ordered_json(1)),
                          .required = true,
                          .min = 1,
                          .max = 4,
                          .help = "1–4 的整数"});
  // The group refers to parameters by name, so these strings must match the names given to
  // SelectParam above; quality and n belong to no group.
  route.param_groups.push_back(
      {.id = "size", .label = "大小", .params = {"aspectRatio", "resolution"}});
  catalog.routes.push_back(std::move(route));
  return catalog;
}

generationengine::Plugin Plugin() {
  generationengine::Plugin plugin;
  plugin.id = kPluginID;
  plugin.catalog = Catalog();
  plugin.check = [](const Context&, const generationengine::ModelRoute&) {
    return Error("订阅图片通道已下线；历史成果保留，请显式选择其他模型");
  };
  plugin.create = [](const Context&, const generationengine::ModelRoute&)
      -> Result<std::shared_ptr<generationengine::Provider>> {
    // %w keeps ErrNotSubmitted inside the new error, so a caller can still recognise it with Is
    // after the detail is added.
    return Errorf("%w: subscription image route was retired", generationengine::ErrNotSubmitted());
  };
  return plugin;
}

}  // namespace pluvo::providers::codex
