/*
 * Turns manifest entries into catalog routes, refusing an entry that breaks a rule. CompileModel
 * fills the fields common to all kinds, then one compiler per protocol adds the adapter,
 * parameters, groups, combinations and translation. CompileCatalog runs it over the entries in
 * order, checks that identities agree between them, and collects families and versions at their
 * first mention. Image routes get their presentation and budget only after that loop, so the
 * per-route models are refreshed from the catalog as the last step.
 */
#include "packages/providers/quorvel/compile.h"

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "packages/base/format.h"
#include "packages/providers/quorvel/gateway.h"
#include "packages/providers/quorvel/validation.h"

namespace pluvo::providers::quorvel {
namespace {

namespace gen = generationengine;

constexpr char kGatedReason[] = "Quorvel 当前未启用此模型";

json::Value Text(std::string text) { return json::Value(nlohmann::ordered_json(std::move(text))); }

// Gives a required parameter of the primary menu with an empty option list, which the caller
// fills. The default is stored as JSON text even for numbers, so a duration of 5 becomes "5", in
// line with the text values of the options.
gen::ParamSpec Select(std::string name, std::string label, std::string group,
                      std::string default_value) {
  return gen::ParamSpec{.name = std::move(name),
                        .label = std::move(label),
                        .type = std::string(gen::kParamTypeSelect),
                        .group = std::move(group),
                        .menu = "primary",
                        .default_value = Text(std::move(default_value)),
                        .required = true};
}

gen::ParamOption Option(std::string value, std::string label = "") {
  // The label is copied before value is moved away below; Option("1:1") shows "1:1" as its own
  // label.
  if (label.empty()) label = value;
  return gen::ParamOption{.label = std::move(label), .value = std::move(value)};
}

gen::Pricing RoutePricing(const ManifestModel& model) {
  return gen::Pricing{
      .service = "pricing@1",
      .unit = {.id = "quorvel.credits", .label = {{"zh-CN", "积分"}, {"en", "credits"}}},
      .revision = "1",
      .reference_video_durations = model.references.max_videos > 0,
  };
}

// Accepts an entry only when its kind is text and the text block is the only one present. The
// caller has already set the common fields, and this adds to them.
Error CompileText(const ManifestModel& model, gen::ModelRoute& route) {
  if (model.kind != "text" || !model.text || model.image || model.video) {
    return InvalidDeclaration();
  }
  const TextBlock& text = *model.text;
  // A context window of 0 skips the comparison with max_tokens. Any other window must lie between
  // max_tokens and 2000000, so an entry with max_tokens of 10000000 passes only with a window of
  // 0, and one with 8192 fails with a window of 100.
  if (text.max_tokens < 1 || text.max_tokens > 10000000 || text.context_window < 0 ||
      text.context_window > 2000000 ||
      (text.context_window != 0 && text.context_window < text.max_tokens)) {
    return InvalidDeclaration();
  }
  route.adapter = "quorvel.text";
  route.translation.moves.push_back({.from = "maxTokens", .to = "max_tokens"});
  if (text.supports_temperature) {
    route.params.push_back({.name = "temperature",
                            .label = "Temperature",
                            .type = std::string(gen::kParamTypeNumber),
                            .group = "other",
                            .menu = "secondary",
                            .min = 0,
                            .max = 2,
                            .help = "可留空使用模型默认采样，范围 0–2。"});
  }
  route.params.push_back(
      {.name = "maxTokens",
       .label = "Max tokens",
       .type = std::string(gen::kParamTypeNumber),
       .group = "other",
       .menu = "secondary",
       .min = 1,
       .max = static_cast<double>(text.max_tokens),
       .help = Sprintf("1–%d 的整数；预算包含推理和正文，留空使用服务默认。", text.max_tokens)});
  gen::RouteParamGroup other{.id = "other", .label = "其他"};
  // Runs after the parameters are pushed, so the group names temperature only when the model
  // supports it.
  for (const gen::ParamSpec& param : route.params) other.params.push_back(param.name);
  route.param_groups.push_back(std::move(other));
  return Error();
}

// Compiles an asynchronous route. The presence of the block is tested before it is dereferenced,
// and an entry that needs more reference images than its reference policy admits is refused, since
// no request could meet both.
Error CompileVideo(const ManifestModel& model, gen::ModelRoute& route) {
  if (model.kind != "video" || !model.video || model.image || model.text ||
      !ValidRemoteVideo(*model.video) ||
      model.references.max_images < model.video->min_reference_images) {
    return InvalidDeclaration();
  }
  const VideoBlock& video = *model.video;
  route.adapter = "quorvel.kivra.video";
  route.async = true;
  gen::ParamSpec ratio = Select("aspectRatio", "画面比例", "size", video.default_aspect_ratio);
  for (const std::string& value : video.ratios) ratio.options.push_back(Option(value));
  gen::ParamSpec resolution = Select("resolution", "分辨率", "size", video.default_resolution);
  for (const std::string& value : video.resolutions) {
    resolution.options.push_back(Option(value, value == "4k" ? "4K" : value));
  }
  gen::ParamSpec duration =
      Select("duration", "时长", "duration", std::to_string(video.default_duration));
  // Both ends are included: 4 to 6 gives the options 4, 5 and 6, labelled 4s, 5s and 6s. The loop
  // yields one option per second, so its size rests on the range accepted by the check above.
  for (int64_t s = video.min_duration; s <= video.max_duration; ++s) {
    duration.options.push_back(Option(std::to_string(s), std::to_string(s) + "s"));
  }
  // This assignment replaces the whole list, so the optional sound parameter has to be pushed
  // after it.
  route.params = {std::move(ratio), std::move(resolution), std::move(duration)};
  route.param_groups = {{.id = "size", .label = "大小", .params = {"aspectRatio", "resolution"}},
                        {.id = "duration", .label = "秒数", .params = {"duration"}}};
  // Three outcomes: fixed sound becomes a constant in the translation with no choice shown,
  // supported sound becomes a boolean parameter, and otherwise the route says nothing about sound.
  // Fixed wins when both flags are set.
  if (video.fixed_generate_audio) {
    route.translation.consts.push_back(
        {.to = "generateAudio", .value = json::Value(nlohmann::ordered_json(true))});
  } else if (video.supports_generate_audio) {
    route.params.push_back(
        {.name = "generateAudio",
         .label = "生成声音",
         .type = std::string(gen::kParamTypeBoolean),
         .group = "other",
         .menu = "secondary",
         .default_value = json::Value(nlohmann::ordered_json(video.generate_audio))});
    route.param_groups.push_back({.id = "other", .label = "其他", .params = {"generateAudio"}});
  }
  return Error();
}

// The "aspectRatio" and "resolution" selects of the size table, one option per distinct
// value in first-seen order.
void ImageParams(const ImageBlock& image, gen::ModelRoute& route) {
  gen::ParamSpec ratio = Select("aspectRatio", "画面比例", "size", image.default_aspect_ratio);
  gen::ParamSpec resolution = Select("resolution", "分辨率", "size", image.default_resolution);
  std::set<std::string> ratios, resolutions;
  for (const ImageSize& size : image.sizes) {
    // insert reports whether the value is new. The sizes (1:1, 1K), (16:9, 1K), (1:1, 2K) give the
    // ratios 1:1, 16:9 and the resolutions 1K, 2K. The sets only detect repeats; the option order
    // comes from the table.
    if (ratios.insert(size.aspect_ratio).second) ratio.options.push_back(Option(size.aspect_ratio));
    if (resolutions.insert(size.resolution).second) {
      resolution.options.push_back(Option(size.resolution));
    }
  }
  // CompileImage reaches these by position, ratio at 0 and resolution at 1, so their order must
  // not change.
  route.params = {std::move(ratio), std::move(resolution)};
}

// Serves both image protocols. The order matters: ImageParams assigns the parameter list, the
// count is appended, and quality comes last because it may be left out. Separate selects cannot
// say which values go together, so the combinations carry that.
Error CompileImage(const ManifestModel& model, gen::ModelRoute& route) {
  if (model.kind != "image" || !model.image || model.video || model.text ||
      !ValidRemoteImage(*model.image, model.references) ||
      (model.protocol != "images" && !model.image->quality_options.empty())) {
    return InvalidDeclaration();
  }
  const ImageBlock& image = *model.image;
  ImageParams(image, route);
  gen::ParamSpec count{
      .name = "n",
      .label = "张数",
      .type = std::string(gen::kParamTypeNumber),
      .group = "count",
      .menu = "primary",
      .default_value = json::Value(nlohmann::ordered_json(image.default_count.value_or(1))),
      .required = true,
      .min = 1,
      .max = static_cast<double>(image.max_count)};
  // A missing list counts as empty. The count then has no options and no combination of its own,
  // and only min and max bound it.
  const std::vector<int64_t> count_options = image.count_options.value_or(std::vector<int64_t>{});
  for (int64_t option : count_options) count.options.push_back(Option(std::to_string(option)));
  route.params.push_back(std::move(count));
  route.param_groups = {{.id = "size", .label = "大小", .params = {"aspectRatio", "resolution"}},
                        {.id = "count", .label = "数量", .params = {"n"}}};

  gen::ParamCombo sizes{.params = {"aspectRatio", "resolution"}};
  std::map<std::string, std::string> table;
  for (const ImageSize& size : image.sizes) {
    sizes.allowed.push_back({size.aspect_ratio, size.resolution});
    // The key joins both values with a bar, so 16:9 and 1K map to an entry such as "16:9|1K" to
    // "1344x768". A repeated pair would overwrite the earlier size.
    table[size.aspect_ratio + "|" + size.resolution] = size.size;
  }
  // Copied, not moved, because the join of the images protocol still needs the table.
  sizes.outputs = table;
  route.combos.push_back(std::move(sizes));
  if (!count_options.empty()) {
    gen::ParamCombo counts{.params = {"n"}};
    for (int64_t option : count_options) counts.allowed.push_back({std::to_string(option)});
    route.combos.push_back(std::move(counts));
  }
  // The images protocol folds ratio and resolution into a single size through the table. The other
  // one gets no join; its resolution is only passed on under another name.
  if (model.protocol == "images") {
    route.adapter = "quorvel.images";
    route.translation.joins.push_back(
        {.from = {"aspectRatio", "resolution"}, .to = "size", .table = std::move(table)});
  } else {
    route.adapter = "quorvel.chat.image";
    route.translation.moves.push_back({.from = "resolution", .to = "imageSize"});
  }

  // An option that no reference size has is offered only without references.
  std::set<std::string> reference_ratios, reference_resolutions;
  for (const ImageSize& size : image.reference_sizes) {
    reference_ratios.insert(size.aspect_ratio);
    reference_resolutions.insert(size.resolution);
  }
  // Options are judged one at a time, not as pairs. If only (1:1, 1K) takes references, then 16:9
  // and 2K are marked. With no reference sizes at all, every option is marked.
  for (gen::ParamOption& option : route.params[0].options) {
    option.requires_no_reference_urls = reference_ratios.count(option.value) == 0;
  }
  for (gen::ParamOption& option : route.params[1].options) {
    option.requires_no_reference_urls = reference_resolutions.count(option.value) == 0;
  }
  route.quality_label = image.fixed_quality;

  if (image.quality_options.empty()) return Error();
  gen::ParamSpec quality = Select("quality", "质量", "size", image.default_quality);
  gen::ParamCombo triples{.params = {"quality", "aspectRatio", "resolution"}};
  // Tracks whether the default survives the skipping of unavailable qualities, since a select
  // whose default is not among its options could not be offered.
  bool default_offered = false;
  for (const ImageQuality& q : image.quality_options) {
    if (!q.available) continue;
    gen::ParamOption option = Option(q.value);
    option.requires_no_reference_urls = q.max_reference_images == 0;
    quality.options.push_back(std::move(option));
    default_offered = default_offered || q.value == image.default_quality;
    for (const ImageSize& size : q.sizes) {
      triples.allowed.push_back({q.value, size.aspect_ratio, size.resolution});
    }
  }
  // Returns success, so the entry stays in the catalog as a gated route. The quality select and
  // its combinations are dropped here, while the size and count parameters stay.
  if (!default_offered) {
    route.status = "gated";
    route.status_reason = kGatedReason;
    return Error();
  }
  route.params.push_back(std::move(quality));
  // Group 0 is the size group assigned above, which matches the group given to the quality select.
  route.param_groups[0].params.push_back("quality");
  route.combos.push_back(std::move(triples));
  return Error();
}

bool SameVersion(const gen::ModelVersion& version, const ManifestModel& model) {
  return version.kind == model.kind && version.family_id == model.family_id &&
         version.canonical_model == model.id;
}

}  // namespace

gen::ProviderInfo CatalogProvider() {
  return gen::ProviderInfo{
      .id = kProviderID,
      .label = "Quorvel",
      .provider_type = std::string(gen::kProviderTypeAggregator),
      .presentation =
          gen::ProviderPresentation{
              .type_label = {{"zh-CN", "统一接口"}, {"en", "Unified API"}},
              .refresh_account = true,
          },
  };
}

// Runs the common checks first, then picks a compiler by protocol; each compiler also checks that
// the kind fits, so a text protocol with an image kind fails. The result depends on this one entry
// alone. Clashes between entries are left to CompileCatalog.
Result<gen::ModelRoute> CompileModel(const ManifestModel& model) {
  PLUVO_TRY(CheckDeclaration(model));
  if (!ValidRemoteReferences(model.kind, model.references)) return InvalidDeclaration();
  gen::ModelRoute route{
      .presentation_version_id = model.product_version_id,
      .presentation_label = model.label,
      .preferred = model.preferred,
      .reference_policy = model.references,
      .id = model.route_id,
      .family_id = model.family_id,
      .version_id = model.version_id,
      .label = "Quorvel",
      .kind = model.kind,
      .provider = kProviderID,
      .model = model.id,
      .doc_url = model.doc_url,
      .supports_reference_urls = model.references.max_total > 0,
      .max_reference_urls = model.references.max_total,
      .status = std::string(gen::kRouteStatusAvailable),
  };
  if (model.kind == "image" || model.kind == "video") route.pricing = RoutePricing(model);
  // An unavailable entry is still compiled and validated in full, so a broken one fails even while
  // gated. CompileImage may gate a route later, but nothing below sets it back to available.
  if (!model.available) {
    route.status = "gated";
    route.status_reason = kGatedReason;
  }
  Error compiled;
  if (model.protocol == "text") {
    compiled = CompileText(model, route);
  } else if (model.protocol == "video") {
    compiled = CompileVideo(model, route);
  } else if (model.protocol == "images" || model.protocol == "chat-image") {
    compiled = CompileImage(model, route);
  } else {
    compiled = InvalidDeclaration();
  }
  if (compiled) return compiled;
  return route;
}

Result<CompiledCatalog> CompileCatalog(const std::vector<ManifestModel>& models) {
  CompiledCatalog out;
  gen::ModelCatalog& catalog = out.catalog;
  std::set<std::string> seen_ids;
  // These map an id to its index in the catalog vectors. Indexes stay right while the vectors
  // grow, where pointers to elements would not.
  std::map<std::string, size_t> families, versions;
  for (size_t i = 0; i < models.size(); ++i) {
    const ManifestModel& model = models[i];
    PLUVO_ASSIGN_OR_RETURN(gen::ModelRoute route, CompileModel(model));
    route.display_order = static_cast<int64_t>(i + 1);
    // Route ids and model ids must each be unique, so two entries with different routes still
    // clash when they share a model id.
    if (out.models.count(route.id) != 0 || !seen_ids.insert(model.id).second) {
      return Error("Quorvel 模型目录包含重复身份");
    }
    // The first entry of a family supplies its label and kind. Later ones are compared by kind
    // only, and their labels are not looked at.
    if (auto it = families.find(model.family_id); it != families.end()) {
      if (catalog.families[it->second].kind != model.kind) {
        return Error("Quorvel 模型分类类型不一致");
      }
    } else {
      families.emplace(model.family_id, catalog.families.size());
      catalog.families.push_back(
          {.id = model.family_id, .label = model.family_label, .kind = model.kind});
    }
    if (auto it = versions.find(model.version_id); it != versions.end()) {
      // Model ids are already known to be unique at this point and the comparison includes the
      // model id, so a second entry that names a known version fails.
      if (!SameVersion(catalog.versions[it->second], model)) {
        return Error("Quorvel 模型版本身份不一致");
      }
    } else {
      versions.emplace(model.version_id, catalog.versions.size());
      catalog.versions.push_back(
          {.presentation_version_id = model.product_version_id,
           .id = model.version_id,
           .family_id = model.family_id,
           .label = model.label,
           .kind = model.kind,
           .canonical_model = model.id,
           .capabilities = {.async = route.async,
                            .supports_reference_urls = route.supports_reference_urls}});
    }
    if (route.kind == "text") catalog.text_stream_routes.push_back(route.id);
    // The map takes a copy, because the next statement moves the route into the catalog. The
    // route's id must be read before that move as well.
    out.models.emplace(route.id, RemoteModel{.entry = model, .route = route});
    catalog.routes.push_back(std::move(route));
  }
  catalog.providers.push_back(CatalogProvider());
  for (gen::ModelRoute& route : catalog.routes) {
    if (route.kind != "image") continue;
    route.presentation = gen::RoutePresentation{.hide_secondary_params = true};
    route.execution_budget =
        gen::ExecutionBudget{.seconds = 1000, .count_param = "n", .counts = {2, 4}};
  }
  // The compiled models hold the routes as published, which is what Check compares against.
  for (const gen::ModelRoute& route : catalog.routes) out.models.at(route.id).route = route;
  return out;
}

}  // namespace pluvo::providers::quorvel
