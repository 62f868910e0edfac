/*
 * Pins down how a request or an estimate is checked against a route and rewritten in the vendor's
 * terms, and which error wins when several apply. The cases start from one valid route and a
 * minimal request and change copies of them, so a refusal traces back to the changed field.
 * Refusals are compared by their full message, so rewording an error breaks these tests. The rest
 * covers stamping that keeps bad parameters as they are, and a plug-in hook that can veto a
 * request but not edit it.
 */
#include "packages/generationengine/prepare.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/plugin.h"

namespace pluvo::generationengine {
namespace {

using modelplugins::pluginapi::EstimateRequest;

json::Value ValueOf(nlohmann::ordered_json tree) { return json::Value(std::move(tree)); }

// The expectations below lean on these values: "size" is required but has a default, so leaving it
// out is fine; its value leaves under the name "aspect_ratio"; "t2v" excludes references;
// "seconds" is optional; two references are the limit.
ModelRoute Route() {
  return ModelRoute{
      .id = "r",
      .family_id = "f",
      .version_id = "v2",
      .execution_target_id = "conn",
      .kind = "video",
      .provider = "vendor",
      .model = "m",
      .supports_reference_urls = true,
      .max_reference_urls = 2,
      .status = "available",
      .params = {{.name = "size",
                  .type = "select",
                  .default_value = ValueOf("16:9"),
                  .options = {{.value = "16:9"},
                              {.value = "t2v", .requires_no_reference_urls = true}},
                  .required = true},
                 {.name = "seconds", .type = "number"}},
      .translation = {.moves = {{.from = "size", .to = "aspect_ratio"}}},
  };
}

// Leaves kind, route, version, provider and model empty; empty identity fields match the route and
// are filled from it.
Request Ask() { return Request{.prompt = "a cat"}; }

TEST(PreparePluginRequestTest, StampsRouteAndTranslates) {
  Request request = Ask();
  // A padded string stands in for a number: " 4 " has to come out as 4.0. "size" is left out so
  // that its default is exercised too.
  request.params = {{"seconds", ValueOf(" 4 ")}};
  Result<Request> out = PreparePluginRequest(request, Route());
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(out->kind, "video");
  EXPECT_EQ(out->route_id, "r");
  EXPECT_EQ(out->family_id, "f");
  EXPECT_EQ(out->version_id, "v2");
  EXPECT_EQ(out->provider, "vendor");
  EXPECT_EQ(out->model, "m");
  EXPECT_TRUE(out->params_resolved);
  EXPECT_EQ(out->params, (Params{{"aspect_ratio", ValueOf("16:9")}, {"seconds", ValueOf(4.0)}}));
  EXPECT_EQ(request.params.size(), 1u);  // the caller's request is untouched

  // Resolved parameters are neither checked nor translated again.
  Request resolved = *out;
  // The route declares neither "vendor_only" nor "aspect_ratio", so either name would be refused
  // as unknown if the check ran on resolved parameters.
  resolved.params["vendor_only"] = ValueOf(1);
  EXPECT_THAT(PreparePluginRequest(resolved, Route()),
              testsupport::IsOkAndHolds(testing::Field(&Request::params, resolved.params)));
}

TEST(PreparePluginRequestTest, RefusesInOrder) {
  ModelRoute unavailable = Route();
  unavailable.status = "unavailable";
  unavailable.status_reason = "模型加载超时";
  ModelRoute unavailable_no_reason = unavailable;
  unavailable_no_reason.status_reason = "";
  ModelRoute prompt_optional = Route();
  prompt_optional.prompt_mode = "optional";

  // Builds each case from a fresh Ask(), so one case's change cannot leak into the next.
  auto with = [](auto change) {
    Request request = Ask();
    change(request);
    return request;
  };
  struct Case {
    const char* name;
    Request request;
    ModelRoute route;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version first, even with a wrong route id", with([](Request& r) {
         // Three faults at once, version, route id and an undeclared parameter; only the version
         // message may surface.
         r.version_id = "v1";
         r.route_id = "other";
         r.params = {{"x", ValueOf(1)}};
       }),
       Route(), "模型版本已更新，请刷新参数后重试"},
      {"route id", with([](Request& r) { r.route_id = "other"; }), Route(),
       R"(request route does not match "r")"},
      {"provider", with([](Request& r) { r.provider = "p2"; }), Route(),
       R"(request provider does not match "vendor")"},
      {"model", with([](Request& r) { r.model = "m2"; }), Route(),
       R"(request model does not match "m")"},
      {"blank prompt", with([](Request& r) { r.prompt = "  "; }), Route(), "prompt is required"},
      {"undeclared parameter", with([](Request& r) {
         r.params = {{"x", ValueOf(1)}};
       }),
       Route(), R"(unknown parameter "x")"},
      {"required sent blank", with([](Request& r) {
         // The default replaces an absent "size" only; one sent as a blank string counts as
         // missing and is refused.
         r.params = {{"size", ValueOf(" ")}};
       }),
       Route(), R"(parameter "size" is required)"},
      {"unavailable with reason", Ask(), unavailable, "模型加载超时"},
      {"unavailable without reason", Ask(), unavailable_no_reason,
       R"(generation route "r" is not available)"},
      {"other kind", with([](Request& r) { r.kind = "image"; }), Route(),
       R"(route "r" is video, not image)"},
      {"blank references do not count, three real ones do", with([](Request& r) {
         r.reference_urls = {"a", " ", "b", "c"};
       }),
       Route(), R"(route "r" supports at most 2 reference URLs)"},
      {"a value that forbids references", with([](Request& r) {
         // One reference is within the limit of two, so the refusal can come only from the chosen
         // option.
         r.reference_urls = {"a"};
         r.params = {{"size", ValueOf("t2v")}};
       }),
       Route(), R"(route "r" parameter "size" value "t2v" requires no reference URLs)"},
      {"bad parameter value", with([](Request& r) {
         r.params = {{"seconds", ValueOf("x")}};
       }),
       Route(), R"(route "r" parameter "seconds": must be a number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Request> out = PreparePluginRequest(c.request, c.route);
    // Has to be an ASSERT, because the next line reads the error of a failed result; it also ends
    // the whole test at the first case that passes.
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.error);
  }

  // Three URLs of which one is blank count as two: within the limit.
  PLUVO_EXPECT_OK(PreparePluginRequest(with([](Request& r) {
                                         r.reference_urls = {"a", " ", "b"};
                                       }),
                                       Route()));
  // The same empty prompt would fail on Route(), which leaves prompt_mode at its default and
  // requires a prompt.
  PLUVO_EXPECT_OK(PreparePluginRequest(with([](Request& r) { r.prompt = ""; }), prompt_optional));
}

TEST(PreparePluginRequestTest, PromptModeNoneDropsThePrompt) {
  ModelRoute route = Route();
  route.prompt_mode = "none";
  EXPECT_THAT(PreparePluginRequest(Ask(), route),
              testsupport::IsOkAndHolds(testing::Field(&Request::prompt, "")));
}

// "many" is no number, yet the route id is still stamped and no error appears. The differing model
// "own" also survives, where PreparePluginRequest refuses a mismatch.
TEST(ApplyRouteTest, InvalidParametersStayUnresolved) {
  Request request = Ask();
  request.model = "own";
  request.params = {{"seconds", ValueOf("many")}};
  Request out = ApplyRoute(request, Route());
  EXPECT_EQ(out.route_id, "r");
  EXPECT_EQ(out.model, "own");
  EXPECT_FALSE(out.params_resolved);
  // Nothing is half applied: the "size" default is not added and no name is translated.
  EXPECT_EQ(out.params, request.params);
}

TEST(PluginPrepareRequestTest, HookGetsTheLastWordOnCopies) {
  Plugin plugin;
  plugin.validate_request = [](Request request, ModelRoute route) {
    request.params.clear();  // changing the copies reaches no one
    route.id = "changed";
    return request.prompt == "refuse" ? Error("refused by plug-in") : Error();
  };
  Result<Request> out = plugin.PrepareRequest(Ask(), Route());
  PLUVO_ASSERT_OK(out);
  // Ask() sends no parameters, so what is found here comes from the "size" default; it would be
  // gone if the hook's clear() had reached the result.
  EXPECT_FALSE(out->params.empty());
  Request refused = Ask();
  refused.prompt = "refuse";
  EXPECT_EQ(plugin.PrepareRequest(refused, Route()).error().Message(), "refused by plug-in");
}

// The request names only its route; version, capability, model and connection are filled in from
// it, the connection from execution_target_id.
TEST(PrepareEstimateRequestTest, ChecksThenStampsTheRoute) {
  EstimateRequest request{
      .route_id = "r", .params = {{"seconds", ValueOf(3)}}, .reference_count = 1};
  Result<EstimateRequest> out = PrepareEstimateRequest(request, Route());
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(out->version_id, "v2");
  EXPECT_EQ(out->capability, "video");
  EXPECT_EQ(out->model, "m");
  EXPECT_EQ(out->connection_id, "conn");
  EXPECT_EQ(out->params, (Params{{"aspect_ratio", ValueOf("16:9")}, {"seconds", ValueOf(3.0)}}));
  EXPECT_EQ(out->reference_count, 1);

  struct Case {
    const char* name;
    EstimateRequest request;
    std::string error;
  };
  // Unlike PreparePluginRequest, the estimate checks its counts before the version, so -1 wins
  // over the stale "v1". In the last case no single count exceeds the limit, but 1 + 1 + 1 = 3
  // does.
  const std::vector<Case> cases = {
      {"metrics before the version",
       {.version_id = "v1", .reference_count = -1},
       "reference counts must be between 0 and 100"},
      {"version", {.version_id = "v1"}, "模型版本已更新，请刷新参数后重试"},
      {"route", {.route_id = "x"}, R"(request route does not match "r")"},
      {"undeclared parameter", {.params = {{"x", ValueOf(1)}}}, R"(unknown parameter "x")"},
      {"all reference kinds count",
       {.reference_count = 1, .reference_video_count = 1, .reference_audio_count = 1},
       R"(route "r" supports at most 2 reference URLs)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<EstimateRequest> failed = PrepareEstimateRequest(c.request, Route());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace pluvo::generationengine
