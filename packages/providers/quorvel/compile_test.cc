/*
 * Feeds manifest JSON through decoding and compilation and checks the catalog that results. One
 * test compiles an entry per protocol and inspects each route, one covers gated models and
 * qualities, a table of altered entries pins the accepted limits and exact error messages, and the
 * last compiles no entries. The tests start from the entry builders in the testing namespace and
 * change single fields, so a case stays close to an entry that compiles. Routes are addressed by
 * index, which works because the catalog keeps manifest order.
 */
#include "packages/providers/quorvel/compile.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/providers/quorvel/testing_manifest.h"

namespace pluvo::providers::quorvel {
namespace {

using testing::Json;
namespace gen = generationengine;

// A decoding error is returned in the same way as a compile error, so a case that expects a
// message passes whichever of the two steps reports it.
Result<CompiledCatalog> CompileJSON(const Json& manifest) {
  PLUVO_ASSIGN_OR_RETURN(Manifest decoded, DecodeManifest(manifest.dump()));
  return CompileCatalog(decoded.models);
}

// The JSON form of a record; records with generic values cannot fail on the ones used here.
template <typename T>
std::string Wire(const T& value) {
  Result<std::string> text = json::MarshalChecked(value);
  // A failed conversion yields its message in place of the JSON, so the comparison fails and shows
  // the cause.
  return text.ok() ? *text : text.error().Message();
}

std::vector<std::string> OptionValues(const gen::ParamSpec& param) {
  std::vector<std::string> values;
  for (const gen::ParamOption& option : param.options) values.push_back(option.value);
  return values;
}

// The pointer refers into route and lasts only as long as its parameter list is unchanged. Null
// means the parameter is not offered, which some tests assert.
const gen::ParamSpec* FindParam(const gen::ModelRoute& route, const std::string& name) {
  for (const gen::ParamSpec& param : route.params) {
    if (param.name == name) return &param;
  }
  return nullptr;
}

// The order of the four entries fixes the indexes used below: 0 text, 1 image, 2 video, 3 chat
// image.
TEST(QuorvelCompile, BuildsTheCatalogOfEveryProtocol) {
  Result<CompiledCatalog> compiled = CompileJSON(
      testing::Manifest({testing::TextModel(), testing::ImageModel(), testing::VideoModel(),
                         testing::ImageModel("chat-1", "chat-image")}));
  ASSERT_TRUE(compiled.ok()) << compiled.error().Message();
  const gen::ModelCatalog& catalog = compiled->catalog;
  ASSERT_EQ(catalog.routes.size(), 4u);
  ASSERT_EQ(catalog.providers.size(), 1u);
  EXPECT_EQ(Wire(catalog.providers[0]),
            R"({"id":"quorvel","label":"Quorvel","providerType":"aggregator","presentation":)"
            R"({"typeLabel":{"en":"Unified API","zh-CN":"统一接口"},"refreshAccount":true}})");
  EXPECT_EQ(catalog.text_stream_routes, std::vector<std::string>{"quorvel.text-1"});
  EXPECT_EQ(catalog.families.size(), 3u);  // the two image entries share a family
  ASSERT_EQ(catalog.versions.size(), 4u);
  // Each entry has its own version, so versions line up with routes and index 2 is the video.
  EXPECT_TRUE(catalog.versions[2].capabilities.async);
  EXPECT_TRUE(catalog.versions[2].capabilities.supports_reference_urls);
  for (size_t i = 0; i < catalog.routes.size(); ++i) {
    EXPECT_EQ(catalog.routes[i].display_order, static_cast<int64_t>(i + 1));
    // Whole routes are compared, so this also fails if the models miss the presentation and budget
    // added after the main loop.
    EXPECT_EQ(compiled->models.at(catalog.routes[i].id).route, catalog.routes[i]);
  }

  const gen::ModelRoute& text = catalog.routes[0];
  EXPECT_EQ(text.adapter, "quorvel.text");
  // A price is attached to image and video routes, and a budget to image routes, so text has
  // neither.
  EXPECT_FALSE(text.pricing.has_value());
  EXPECT_FALSE(text.execution_budget.has_value());
  ASSERT_EQ(text.params.size(), 2u);
  EXPECT_EQ(text.params[0].name, "temperature");
  EXPECT_EQ(text.params[1].help, "1–8192 的整数；预算包含推理和正文，留空使用服务默认。");
  // The same limit appears twice, as the number 8192 here and inside the help text above, because
  // both are built from max_tokens.
  EXPECT_EQ(text.params[1].max, 8192);
  ASSERT_EQ(text.translation.moves.size(), 1u);
  EXPECT_EQ(text.translation.moves[0].from, "maxTokens");
  EXPECT_EQ(text.translation.moves[0].to, "max_tokens");
  // The group lists the names in the order the parameters were pushed, temperature first.
  EXPECT_EQ(text.param_groups[0].params, (std::vector<std::string>{"temperature", "maxTokens"}));

  const gen::ModelRoute& image = catalog.routes[1];
  EXPECT_EQ(image.label, "Quorvel");
  EXPECT_EQ(image.presentation_label, "Model image-1");
  EXPECT_EQ(image.adapter, "quorvel.images");
  EXPECT_EQ(image.status, "available");
  EXPECT_EQ(image.max_reference_urls, 1);
  ASSERT_TRUE(image.pricing.has_value());
  // The expected JSON has no field for reference video durations; the video route below is where
  // that flag is true.
  EXPECT_EQ(Wire(*image.pricing),
            R"({"service":"pricing@1","unit":{"id":"quorvel.credits","label":)"
            R"({"en":"credits","zh-CN":"积分"}},"revision":"1"})");
  EXPECT_EQ(Wire(*image.execution_budget), R"({"seconds":1000,"countParam":"n","counts":[2,4]})");
  EXPECT_TRUE(image.presentation->hide_secondary_params);
  ASSERT_EQ(image.params.size(), 3u);
  // The size table holds three pairs, (1:1, 1K), (16:9, 1K) and (1:1, 2K), yet each select shows
  // its repeated value once.
  EXPECT_EQ(OptionValues(image.params[0]), (std::vector<std::string>{"1:1", "16:9"}));
  EXPECT_EQ(OptionValues(image.params[1]), (std::vector<std::string>{"1K", "2K"}));
  // Only (1:1, 1K) takes references: 16:9 and 2K are offered without them.
  EXPECT_FALSE(image.params[0].options[0].requires_no_reference_urls);
  EXPECT_TRUE(image.params[0].options[1].requires_no_reference_urls);
  EXPECT_TRUE(image.params[1].options[1].requires_no_reference_urls);
  // The range 1 to 4 would admit 3, but the options leave it out; the second combination below
  // states the same restriction.
  EXPECT_EQ(Wire(image.params[2]),
            R"({"name":"n","label":"张数","type":"number","group":"count","menu":"primary",)"
            R"("default":1,"options":[{"label":"1","value":"1"},{"label":"2","value":"2"},)"
            R"({"label":"4","value":"4"}],"required":true,"min":1,"max":4})");
  // allowed keeps the order of the size table, while outputs comes from a sorted map: "16:9|1K"
  // precedes "1:1|1K" because the character 6 sorts before the colon.
  EXPECT_EQ(Wire(image.combos),
            R"([{"params":["aspectRatio","resolution"],"allowed":[["1:1","1K"],["16:9","1K"],)"
            R"(["1:1","2K"]],"outputs":{"16:9|1K":"1344x768","1:1|1K":"1024x1024",)"
            R"("1:1|2K":"2048x2048"}},{"params":["n"],"allowed":[["1"],["2"],["4"]]}])");
  ASSERT_EQ(image.translation.joins.size(), 1u);
  EXPECT_EQ(image.translation.joins[0].to, "size");
  // The join uses the same keys as the outputs above, a ratio and a resolution with a bar between
  // them.
  EXPECT_EQ(image.translation.joins[0].table.at("16:9|1K"), "1344x768");

  const gen::ModelRoute& video = catalog.routes[2];
  EXPECT_EQ(video.adapter, "quorvel.kivra.video");
  EXPECT_TRUE(video.async);
  EXPECT_TRUE(video.pricing->reference_video_durations);
  EXPECT_FALSE(video.execution_budget.has_value());
  const gen::ParamSpec* duration = FindParam(video, "duration");
  ASSERT_NE(duration, nullptr);
  // Labels carry the unit and values do not, so the value is the bare number of seconds.
  EXPECT_EQ(
      Wire(duration->options),
      R"([{"label":"4s","value":"4"},{"label":"5s","value":"5"},{"label":"6s","value":"6"}])");
  // The default is the text "5", not the number, because Select stores each default as text.
  EXPECT_EQ(duration->default_value.get(), "5");
  // The label is checked, since CompileVideo gives the value 4k a label with a capital letter.
  EXPECT_EQ(FindParam(video, "resolution")->options[1].label, "4K");
  ASSERT_NE(FindParam(video, "generateAudio"), nullptr);
  // The "other" group is appended only along with the sound parameter, so it is last exactly when
  // sound can be chosen.
  EXPECT_EQ(video.param_groups.back().id, "other");

  const gen::ModelRoute& chat = catalog.routes[3];
  EXPECT_EQ(chat.adapter, "quorvel.chat.image");
  // This protocol has no size join; resolution alone is renamed, and the same size table serves
  // only the combinations.
  EXPECT_TRUE(chat.translation.joins.empty());
  ASSERT_EQ(chat.translation.moves.size(), 1u);
  EXPECT_EQ(chat.translation.moves[0].from, "resolution");
  EXPECT_EQ(chat.translation.moves[0].to, "imageSize");
}

// Covers the ways in which an entry still compiles but offers less: the whole model gated, sound
// fixed instead of chosen, a quality that refuses references, and a default quality that is
// switched off.
TEST(QuorvelCompile, GatesUnavailableModelsAndQualities) {
  Json unavailable = testing::ImageModel();
  unavailable["available"] = false;
  Json fixed_audio = testing::VideoModel();
  fixed_audio["video"]["fixedGenerateAudio"] = true;
  Json quality = testing::ImageModel("quality-1");
  // The default names one of the two qualities below. Their sizes differ on purpose, so that the
  // combinations must tell the qualities apart.
  quality["image"]["defaultQuality"] = "high";
  quality["image"]["qualityOptions"] = {
      {{"value", "high"},
       {"sizes", {testing::Size("1:1", "1K", "1024x1024")}},
       {"referenceSizes", {testing::Size("1:1", "1K", "1024x1024")}},
       {"maxReferenceImages", 1},
       {"available", true}},
      {{"value", "low"},
       {"sizes", {testing::Size("16:9", "1K", "1344x768")}},
       {"referenceSizes", Json::array()},
       {"maxReferenceImages", 0},
       {"available", true}}};
  // A copy needs its own model, route and version ids, or the catalog would fail on a duplicate
  // before gating is reached. The family may stay shared, as both are images.
  Json quality_off = quality;
  quality_off["id"] = "quality-2";
  quality_off["routeId"] = "quorvel.quality-2";
  quality_off["versionId"] = "quality-2-v1";
  // Index 0 is high, the default. Low stays available, which shows that one remaining quality does
  // not save the route.
  quality_off["image"]["qualityOptions"][0]["available"] = false;

  Result<CompiledCatalog> compiled =
      CompileJSON(testing::Manifest({unavailable, fixed_audio, quality, quality_off}));
  ASSERT_TRUE(compiled.ok()) << compiled.error().Message();
  const auto& routes = compiled->catalog.routes;
  EXPECT_EQ(routes[0].status, "gated");
  EXPECT_EQ(routes[0].status_reason, "Quorvel 当前未启用此模型");

  // Fixed sound shows up as a constant in the translation and not as a parameter the user could
  // change.
  EXPECT_EQ(FindParam(routes[1], "generateAudio"), nullptr);
  ASSERT_EQ(routes[1].translation.consts.size(), 1u);
  EXPECT_EQ(routes[1].translation.consts[0].to, "generateAudio");
  EXPECT_EQ(routes[1].translation.consts[0].value.get(), true);

  EXPECT_EQ(routes[2].status, "available");
  const gen::ParamSpec* q = FindParam(routes[2], "quality");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(OptionValues(*q), (std::vector<std::string>{"high", "low"}));
  // Low has a reference image limit of 0, so it is offered only without references.
  EXPECT_TRUE(q->options[1].requires_no_reference_urls);
  // Quality joins the size group after ratio and resolution, since it is added last.
  EXPECT_EQ(routes[2].param_groups[0].params,
            (std::vector<std::string>{"aspectRatio", "resolution", "quality"}));
  // Each quality is paired with its own sizes only: high with 16:9 is missing because the high
  // entry lists just (1:1, 1K).
  EXPECT_EQ(Wire(routes[2].combos.back()),
            R"({"params":["quality","aspectRatio","resolution"],"allowed":[["high","1:1","1K"],)"
            R"(["low","16:9","1K"]]})");

  // The default quality is not offered: a gated route without a quality choice.
  EXPECT_EQ(routes[3].status, "gated");
  EXPECT_EQ(FindParam(routes[3], "quality"), nullptr);
  // The two left are the size pairs and the counts. The quality triples are discarded with the
  // select.
  EXPECT_EQ(routes[3].combos.size(), 2u);
}

// Each case builds its entries, compiles them in a fresh manifest and expects either success or
// one exact message. Accepted cases sit next to refused ones to mark where a limit lies.
TEST(QuorvelCompile, RefusesEntriesOutsideTheRules) {
  const std::string invalid = "Quorvel 模型声明无效或超出当前客户端协议能力";
  struct Case {
    std::string name;
    // A function and not a value, so the entries are built when the case runs.
    std::function<Json()> entries;  // an array of entries
    std::string want;               // empty: compiles
  };
  // The entry is taken by value, so the change applies to a copy, which comes back as a list of
  // one.
  auto one = [](Json entry, const std::function<void(Json&)>& change) {
    change(entry);
    return Json::array({entry});
  };
  auto text = [&](const std::function<void(Json&)>& change) {
    // Captures by copy, because change may refer to a temporary that is gone once the table is
    // built, while the returned function is called later.
    return [=] { return one(testing::TextModel(), change); };
  };
  auto image = [&](const std::function<void(Json&)>& change) {
    return [=] { return one(testing::ImageModel(), change); };
  };
  auto video = [&](const std::function<void(Json&)>& change) {
    return [=] { return one(testing::VideoModel(), change); };
  };
  // A quality that is well formed by itself, used where the protocol should be the reason for
  // refusal.
  const Json q_high = {{"value", "high"},
                       {"sizes", {testing::Size("1:1", "1K", "1024x1024")}},
                       {"referenceSizes", Json::array()},
                       {"maxReferenceImages", 0},
                       {"available", true}};
  const std::vector<Case> cases = {
      {"route id without the provider", text([](Json& e) { e["routeId"] = "text-1"; }), invalid},
      {"label of spaces", text([](Json& e) { e["label"] = "   "; }), invalid},
      {"http documentation link", text([](Json& e) { e["docUrl"] = "http://d.example.test"; }),
       invalid},
      {"unknown protocol", text([](Json& e) { e["protocol"] = "audio"; }), invalid},
      {"kind does not fit the protocol", text([](Json& e) { e["kind"] = "image"; }), invalid},
      {"text with an image block too",
       text([](Json& e) { e["image"] = testing::ImageModel()["image"]; }), invalid},
      {"max tokens 10,000,000", text([](Json& e) {
         e["text"]["maxTokens"] = 10000000;
         // The window has to be 0 here: a window may not exceed 2000000, and any other value below
         // max tokens is refused. Only then does the case test the token limit itself.
         e["text"]["contextWindow"] = 0;
       }),
       ""},
      {"max tokens 10,000,001", text([](Json& e) {
         e["text"]["maxTokens"] = 10000001;
         // Again 0, so that the one token above the limit decides and not the window.
         e["text"]["contextWindow"] = 0;
       }),
       invalid},
      {"context window below max tokens", text([](Json& e) { e["text"]["contextWindow"] = 100; }),
       invalid},
      {"chat-image with a quality choice",
       [&] {
         Json e = testing::ImageModel("c", "chat-image");
         e["image"]["defaultQuality"] = "high";
         e["image"]["qualityOptions"] = {q_high};
         return Json::array({e});
       },
       invalid},
      {"largest count option below max count", image([](Json& e) {
         // The model allows up to 4 images, so a list that ends at 2 does not reach its maximum.
         e["image"]["countOptions"] = {1, 2};
       }),
       invalid},
      {"count options without a default count", image([](Json& e) {
         e["image"]["countOptions"] = {1, 2, 4};
         // Without a default the compiler falls back to 1, which is among these options.
         e["image"].erase("defaultCount");
       }),
       ""},
      {"default count outside the options", image([](Json& e) { e["image"]["defaultCount"] = 3; }),
       invalid},
      {"maxTotal above the sum of counts", image([](Json& e) { e["references"]["maxTotal"] = 2; }),
       invalid},
      {"no references and roles", image([](Json& e) {
         // Roles may stay listed when the types are empty and the total is 0. The reference sizes
         // are emptied to match an entry without references.
         e["references"] = {{"types", Json::array()}, {"roles", {"reference"}}, {"maxTotal", 0}};
         e["image"]["referenceSizes"] = Json::array();
       }),
       ""},
      {"an image entry taking videos", image([](Json& e) {
         // The type, duration, MIME list and byte limit are filled in along with the count, so the
         // entry is not refused for lacking one of them.
         e["references"]["maxVideos"] = 1;
         e["references"]["types"] = {"image", "video"};
         e["references"]["maxDurationSeconds"] = 5;
         e["references"]["mimeTypes"]["video"] = {"video/mp4"};
         e["references"]["maxBytes"]["video"] = 1000;
       }),
       invalid},
      {"a type listed without its count", image([](Json& e) {
         e["references"]["types"] = {"image", "audio"};
       }),
       invalid},
      {"image bytes above 6,000,000",
       image([](Json& e) { e["references"]["maxBytes"]["image"] = 6000001; }), invalid},
      {"webp references for an image model",
       image([](Json& e) { e["references"]["mimeTypes"]["image"] = {"image/webp"}; }), invalid},
      {"a size with a leading zero",
       image([](Json& e) { e["image"]["sizes"][2]["size"] = "0248x2048"; }), invalid},
      {"a ratio that is not a ratio",
       image([](Json& e) { e["image"]["sizes"][2]["aspectRatio"] = "1:0"; }), invalid},
      {"a reference size with another pixel size",
       image([](Json& e) { e["image"]["referenceSizes"][0]["size"] = "1000x1000"; }), invalid},
      // (1:1, 1K) and (16:9, 2K) take references, so (1:1, 2K) must too.
      {"a combination of reference options left out", image([](Json& e) {
         // Options are marked for references one at a time. Here 1:1 and 2K would both be open to
         // references, so a user could combine them, and the size table allows that pair although
         // no reference size covers it.
         e["image"]["sizes"] = {testing::Size("1:1", "1K", "1024x1024"),
                                testing::Size("16:9", "2K", "2688x1536"),
                                testing::Size("1:1", "2K", "2048x2048")};
         e["image"]["referenceSizes"] = {testing::Size("1:1", "1K", "1024x1024"),
                                         testing::Size("16:9", "2K", "2688x1536")};
       }),
       invalid},
      {"the same combination absent from the sizes too", image([](Json& e) {
         // With (1:1, 2K) gone from the sizes, the combinations already rule that pair out, so
         // nothing needs to be refused.
         e["image"]["sizes"] = {testing::Size("1:1", "1K", "1024x1024"),
                                testing::Size("16:9", "2K", "2688x1536")};
         e["image"]["referenceSizes"] = e["image"]["sizes"];
       }),
       ""},
      {"quality reference sizes without reference images", image([](Json& e) {
         // The contradiction is inside the quality: it lists a reference size but admits 0
         // reference images.
         Json q = {{"value", "high"},
                   {"sizes", {testing::Size("1:1", "1K", "1024x1024")}},
                   {"referenceSizes", {testing::Size("1:1", "1K", "1024x1024")}},
                   {"maxReferenceImages", 0},
                   {"available", true}};
         // The default matches the option, so a missing default is not what fails the entry.
         e["image"]["defaultQuality"] = "high";
         e["image"]["qualityOptions"] = {q};
       }),
       invalid},
      {"a default quality without a choice",
       image([](Json& e) { e["image"]["defaultQuality"] = "high"; }), invalid},
      {"16 video resolutions", video([](Json& e) {
         // Sixteen names are too many here: r1 to r15 plus 720p, which takes the place of r0. The
         // next case has the same number of ratios and passes.
         Json list = Json::array();
         for (int i = 0; i < 16; ++i) list.push_back("r" + std::to_string(i));
         list[0] = "720p";
         e["video"]["resolutions"] = list;
       }),
       invalid},
      {"16 video ratios", video([](Json& e) {
         Json list = Json::array();
         // Gives 1:9, 2:9 and so on up to 16:9, sixteen different ratios.
         for (int i = 1; i <= 16; ++i) list.push_back(std::to_string(i) + ":9");
         list[15] = "16:9";
         e["video"]["ratios"] = list;
       }),
       ""},
      {"audio on without support",
       video([](Json& e) { e["video"]["supportsGenerateAudio"] = false; }), invalid},
      {"video references without a duration",
       video([](Json& e) { e["references"]["maxDurationSeconds"] = 0; }), invalid},
      {"fewer reference images than the minimum",
       video([](Json& e) { e["video"]["minReferenceImages"] = 3; }), invalid},
      {"a Han weight without a prompt limit",
       video([](Json& e) { e["video"]["promptHanWeight"] = 2; }), invalid},
      {"the same route twice",
       [] {
         return Json::array({testing::TextModel("a"), testing::TextModel("a")});
       },
       "Quorvel 模型目录包含重复身份"},
      {"the same model id twice",
       [] {
         Json b = testing::TextModel("b");
         // Only the model id is made equal; the route id still belongs to b, so the clash is found
         // by the set of model ids and not by the route lookup.
         b["id"] = "a";
         return Json::array({testing::TextModel("a"), b});
       },
       "Quorvel 模型目录包含重复身份"},
      {"one version for two models",
       [] {
         Json b = testing::TextModel("b");
         // The version now belongs to model a, whose id differs from b, so the two cannot describe
         // the same version.
         b["versionId"] = "a-v1";
         return Json::array({testing::TextModel("a"), b});
       },
       "Quorvel 模型版本身份不一致"},
      {"one family of two kinds",
       [] {
         Json b = testing::ImageModel("b");
         // An image entry joins the family that the text entry created. Families are compared
         // before versions, so this message is the one reported.
         b["familyId"] = "text-family";
         return Json::array({testing::TextModel("a"), b});
       },
       "Quorvel 模型分类类型不一致"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json manifest = testing::Manifest({});
    // Only the list of models is replaced, so the rest of the manifest is the same in every case.
    manifest["models"] = c.entries();
    Result<CompiledCatalog> got = CompileJSON(manifest);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
    } else {
      // Must be fatal, since the next line reads an error that a success would not hold. It leaves
      // the whole test, so later cases do not run after such a failure.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// No entries is a valid manifest and not an error. The provider record is still there because
// CompileCatalog adds it after the loop, whatever the number of entries.
TEST(QuorvelCompile, AnEmptyManifestHoldsOnlyTheProvider) {
  Result<CompiledCatalog> compiled = CompileJSON(testing::Manifest({}));
  ASSERT_TRUE(compiled.ok());
  EXPECT_TRUE(compiled->catalog.routes.empty());
  EXPECT_TRUE(compiled->catalog.families.empty());
  EXPECT_EQ(compiled->catalog.providers.size(), 1u);
  EXPECT_TRUE(compiled->models.empty());
}

}  // namespace
}  // namespace pluvo::providers::quorvel
