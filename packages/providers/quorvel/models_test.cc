/*
 * Tests the per-account cache, the availability parser and the agent model selection. The cache
 * tests talk to a loopback gateway whose answer they change between calls, and count its hits to
 * tell a fetch from a cached answer. Where time matters a manual clock is moved by hand, so the 60
 * s and 15 s limits are checked without waiting. The parser and selection tests pass bodies
 * straight to the functions, mostly as tables of cases that pin the exact error text.
 */
#include "packages/providers/quorvel/models.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/manual_clock.h"
#include "packages/providers/quorvel/testing_gateway.h"
#include "packages/providers/quorvel/testing_manifest.h"

namespace pluvo::providers::quorvel {
namespace {

using namespace std::chrono_literals;

// The gateway's "/models/user" on loopback, answering with whatever the test sets.
class ModelListGateway {
 public:
  ModelListGateway()
      : server_({{"GET", "/models/user",
                  [this](const testing::GatewayRequest& req, testing::GatewayAnswer& res) {
                    // Counted before the answer is built, so failed answers count as fetches too.
                    ++hits;
                    std::lock_guard lock(mu);
                    last_authorization = req.Header("Authorization");
                    res.status = status;
                    res.Content(body, "application/json");
                  }}}) {}

  // The trailing slash makes each request depend on the base URL being trimmed. The subject picks
  // the cache scope, while the token is "t" throughout, so accounts differ by subject alone.
  ModelAccess Access(std::string subject = "subject-1") const {
    return ModelAccess{
        .base_url = server_.url() + "/",
        .credential = [subject](const Context&) -> Result<std::pair<std::string, std::string>> {
          return std::make_pair(std::string("t"), subject);
        },
        .authentication_required = [] { return Error("请登录 Quorvel 账号后再生成"); },
    };
  }

  std::atomic<int> hits{0};
  std::mutex mu;
  int status = 200;
  std::string body = R"({"data":[{"id":"m1"}]})";
  std::string last_authorization;

 private:
  // Declared last so that it is built after the fields its handler uses and destroyed before them.
  testing::FakeGateway server_;
};

// One clock runs through the whole test, so each step depends on the time and the cached state the
// earlier steps left.
TEST(QuorvelAccountModels, ServesAFreshSetAndBacksOffAfterFailures) {
  ModelListGateway gateway;
  testsupport::ManualClock clock;
  AccountModels models(clock);
  const ModelAccess access = gateway.Access();

  auto got = models.Available(Context::Background(), access);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(**got, ModelSet{"m1"});
  EXPECT_EQ(gateway.last_authorization, "Bearer t");
  // 59 s is just under the 60 s limit, so the hit count must stay at 1.
  clock.Advance(59s);
  ASSERT_TRUE(models.Available(Context::Background(), access).ok());
  EXPECT_EQ(gateway.hits.load(), 1);
  clock.Advance(2s);  // 61 s after the fetch
  // Changing the body makes a refetch visible in the result as well as in the hit count.
  gateway.body = R"({"data":[{"id":"m2"}]})";
  got = models.Available(Context::Background(), access);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, ModelSet{"m2"});
  EXPECT_EQ(gateway.hits.load(), 2);

  // A failed refresh of a ten-minute-old set serves that set, and asks no more for 15 s.
  clock.Advance(10min);
  gateway.status = 503;
  got = models.Available(Context::Background(), access);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(**got, ModelSet{"m2"});
  EXPECT_EQ(gateway.hits.load(), 3);
  // 14 s after the failure and 614 s after the last good fetch: the set is long stale, so only the
  // back-off prevents a fourth hit.
  clock.Advance(14s);
  ASSERT_TRUE(models.Available(Context::Background(), access).ok());
  EXPECT_EQ(gateway.hits.load(), 3);

  // Another account's first fetch fails: the same error again for 15 s without a fetch.
  const ModelAccess other = gateway.Access("subject-2");
  gateway.status = 200;
  // A 200 with an empty list must count as a failure. This subject has no earlier set, so the
  // error reaches the caller.
  gateway.body = R"({"data": []})";
  // The first pass fetches and fails; the second, 14 s later, must get the same message from the
  // stored error. Together they add one hit.
  for (int i = 0; i < 2; ++i) {
    got = models.Available(Context::Background(), other);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "quorvel model catalog returned no models");
    clock.Advance(14s);
  }
  EXPECT_EQ(gateway.hits.load(), 4);
  // The loop moved the clock 28 s, so this makes 29 s since the failure, past the 15 s back-off.
  clock.Advance(1s);
  // Covers the bare list form, and a padded slug that must be trimmed and stored beside the id.
  gateway.body = R"([{"id":"m3","canonical_slug":" vendor/m3 "}])";
  got = models.Available(Context::Background(), other);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(**got, (ModelSet{"m3", "vendor/m3"}));
  EXPECT_EQ(gateway.hits.load(), 5);

  gateway.status = 401;
  // A new subject has no set to fall back on, so the HTTP status shows in the error.
  const ModelAccess third = gateway.Access("subject-3");
  got = models.Available(Context::Background(), third);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "Quorvel model catalog returned HTTP 401");
}

// A fetch cut short by its caller's own end is that caller's failure alone: the next caller
// fetches at once rather than getting the cancellation for the back-off time.
TEST(QuorvelAccountModels, ACallerThatGaveUpLeavesNoFailureBehind) {
  ModelListGateway gateway;
  testsupport::ManualClock clock;
  AccountModels models(clock);
  const ModelAccess access = gateway.Access();
  auto [ended, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the context has already ended when the fetch starts.
  cancel();
  EXPECT_FALSE(models.Available(ended, access).ok());
  // The clock has not moved, so a failure recorded by the call above would still be within its
  // back-off and would be returned here.
  auto got = models.Available(Context::Background(), access);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(**got, ModelSet{"m1"});
}

TEST(QuorvelAccountModels, RefusesMissingAccountsWithoutAFetch) {
  ModelListGateway gateway;
  // Real time will do, because each case is refused before the cache is consulted.
  AccountModels models;
  struct Case {
    std::string name;
    ModelAccess access;
    std::string want;
  };
  ModelAccess no_rules = gateway.Access();
  // With both hooks empty, the fixed fallback error is the only one left to give.
  no_rules.authentication_required = nullptr;
  no_rules.credential = nullptr;
  ModelAccess signed_out = gateway.Access();
  // The credential's own message, "session expired", must not appear; the caller sees the sign-in
  // error in its place.
  signed_out.credential = [](const Context&) -> Result<std::pair<std::string, std::string>> {
    return Error("session expired");
  };
  // A blank subject trims to empty, which makes the session incomplete even though the token is
  // present.
  ModelAccess incomplete = gateway.Access(" ");
  ModelAccess no_base = gateway.Access();
  // Trimming spaces and then slashes leaves an empty string.
  no_base.base_url = " / ";
  const std::vector<Case> cases = {
      {"no credential function", no_rules, "Quorvel 模型规则未装配"},
      {"credential failed", signed_out, "请登录 Quorvel 账号后再生成"},
      {"blank subject", incomplete,
       "请登录 Quorvel 账号后再生成: Quorvel desktop session is incomplete"},
      {"no base URL", no_base, "quorvel generation base URL is not configured"},
  };
  for (const Case& c : cases) {
    auto got = models.Available(Context::Background(), c.access);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // Each refusal has to come before any request, which the error texts alone would not show.
  EXPECT_EQ(gateway.hits.load(), 0);
}

TEST(QuorvelAccountModels, ParsesAvailabilityFlagsAndStatusWords) {
  struct Case {
    std::string body;
    ModelSet want;
    bool ok = true;
  };
  // Status words match in any letter case and inside longer text, as in "Model-Disabled" and
  // "temporarily offline". Unknown members such as the nested object are ignored, and an item with
  // only a slug still counts. The last three bodies fail as a whole: "data" that is no list, a
  // numeric id, and text that is not JSON.
  const std::vector<Case> cases = {
      {R"({"data":[{"id":"a","enabled":true},{"id":"b","enabled":false}]})", {"a"}},
      {R"({"data":[{"id":"a","status":"Model-Disabled"},{"id":"b","channel_status":"下架"},
                   {"id":"c","status":"enabled"},{"id":"d","state":"temporarily offline"}]})",
       {"c"}},
      {R"([{"id":"a","hidden":true},{"id":"b","visible":false},{"id":"c","available":false},
           {"id":"d","disabled":true},{"id":" e ","unknown":{"x":1}}])",
       {"e"}},
      {R"({"data":[{"id":""},{"canonical_slug":"slug"}]})", {"slug"}},
      {R"({"data":{"id":"a"}})", {}, false},
      {R"({"data":[{"id":1}]})", {}, false},
      {"not json", {}, false},
  };
  for (const Case& c : cases) {
    Result<ModelSet> got = ParseAvailableModels(c.body);
    ASSERT_EQ(got.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.body;
    } else {
      EXPECT_EQ(got.error().Message(), "decoding quorvel model catalog");
    }
  }
  for (std::string_view word : {"inactive", " BLOCKED ", "route_removed", "已停用"}) {
    EXPECT_TRUE(UnavailableStatus(word)) << word;
  }
  // "active" is part of the listed word "inactive", but the search looks for listed words inside
  // the status and not the reverse, so it must not match.
  for (std::string_view word : {"", "enabled", "active", "online"}) {
    EXPECT_FALSE(UnavailableStatus(word)) << word;
  }
}

}  // namespace
}  // namespace pluvo::providers::quorvel

namespace pluvo::providers::quorvel {
namespace {

using testing::Json;

// The name is made different from the model's label, so a test can see which of the two was
// chosen.
Json AgentItem(const std::string& id, Json generation) {
  return {{"id", id}, {"name", "Name of " + id}, {"generation", std::move(generation)}};
}

TEST(QuorvelAgentModels, SelectsTheAccountsTextModels) {
  const ::pluvo::modelplugins::pluginapi::AgentContribution contribution;
  Json vision = testing::TextModel("vision");
  vision["label"] = "vision";  // the item's name stands in for a label that is only the id
  // A window of 0 should come out as the default of 32000, with maxTokens of 8192 below it and so
  // unchanged.
  vision["text"] = {{"contextWindow", 0},
                    {"reasoning", true},
                    {"maxTokens", 8192},
                    {"supportsTemperature", false}};
  // A maxImages above zero is what adds "image" to the model's inputs.
  vision["references"] = {{"types", {"image"}},
                          {"roles", {"reference"}},
                          {"maxImages", 2},
                          {"maxTotal", 2},
                          {"mimeTypes", {{"image", {"image/png"}}}},
                          {"maxBytes", {{"image", 1000}}}};
  Json reasoning = AgentItem("vision", vision);
  reasoning["reasoning_efforts"] = {"none", "low", "high"};
  Json off = AgentItem("off-1", testing::TextModel("off-1"));
  off["available"] = false;
  Json image = AgentItem("image-1", testing::ImageModel());
  image["generation"]["kind"] = "video";  // not text: skipped without any check
  // Five items go in and two should come out: one is unavailable, one is a video model and "plain"
  // has no generation block.
  const Json body = {
      {"data",
       {AgentItem("text-1", testing::TextModel()), reasoning, off, image, Json{{"id", "plain"}}}}};

  auto got = SelectAgentModels(body.dump(), &contribution);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  const auto& text = (*got)[0];
  EXPECT_EQ(text.id, "text-1");
  EXPECT_EQ(text.name, "Model text-1");
  EXPECT_EQ(text.family_id, "text-family");
  EXPECT_EQ(text.input, std::vector<std::string>{"text"});
  EXPECT_EQ(text.context_window, 128000);
  EXPECT_EQ(text.max_tokens, 8192);
  EXPECT_TRUE(text.options.empty());
  const auto& v = (*got)[1];
  EXPECT_EQ(v.name, "Name of vision");
  EXPECT_EQ(v.input, (std::vector<std::string>{"text", "image"}));
  EXPECT_TRUE(v.reasoning);
  EXPECT_EQ(v.context_window, 32000);
  EXPECT_EQ(v.max_tokens, 8192);
  ASSERT_EQ(v.options.count("thinkingLevelMap"), 1u);
  // Comparing the dumped text also pins the order of the levels, and shows that levels the account
  // does not offer appear as null.
  EXPECT_EQ(v.options.at("thinkingLevelMap").get().dump(),
            R"({"off":"none","minimal":null,"low":"low","medium":null,"high":"high",)"
            R"("xhigh":null,"max":null})");

  // The same body gives an empty list, not an error, when there is no contribution.
  auto none = SelectAgentModels(body.dump(), nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(QuorvelAgentModels, OneBadTextModelFailsTheSelection) {
  const ::pluvo::modelplugins::pluginapi::AgentContribution contribution;
  // Copies the item, replaces one top-level member and wraps the result as the only entry of a
  // "data" list.
  auto with = [](Json item, const std::string& key, Json value) {
    item[key] = std::move(value);
    return Json{{"data", {item}}};
  };
  const Json text = AgentItem("text-1", testing::TextModel());
  Json broken = text;
  // A maxTokens of 0 still decodes but is refused when the model is compiled.
  broken["generation"]["text"]["maxTokens"] = 0;
  Json plain = testing::TextModel();
  plain["text"]["reasoning"] = false;
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // The expected messages depend on the order of the checks. "-text" also differs from its
  // generation's id, but the id pattern is tested first; "text-2" passes that and then fails the
  // identity check.
  const std::vector<Case> cases = {
      {"a bare list", Json::array({text}).dump(), "invalid account model catalog"},
      {"no data", R"({"models":[]})", "invalid account model catalog"},
      {"over 4 MiB", std::string(4 * 1024 * 1024 + 1, ' '), "invalid account model catalog"},
      {"an id outside the pattern", with(text, "id", "-text").dump(),
       "invalid or duplicate account model"},
      {"the same id twice", Json{{"data", {text, text}}}.dump(),
       "invalid or duplicate account model"},
      {"another generation id", with(text, "id", "text-2").dump(), "model identity mismatch"},
      {"a text model that does not compile", Json{{"data", {broken}}}.dump(),
       "Quorvel 模型声明无效或超出当前客户端协议能力"},
      {"efforts of a model that does not reason",
       with(AgentItem("text-1", plain), "reasoning_efforts", {"low"}).dump(),
       "invalid account model reasoning efforts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SelectAgentModels(c.body, &contribution);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }

  struct EffortCase {
    std::vector<std::string> efforts;
    bool ok;
  };
  // {"none"} offers no real level, "ultra" is unknown, and "off" is the engine's word and not the
  // account's. The last list has eight entries, one more than there are levels.
  const std::vector<EffortCase> efforts = {
      {{"none", "low", "high"}, true},
      {{"minimal", "max"}, true},
      {{"none"}, false},
      {{"low", "low"}, false},
      {{"ultra"}, false},
      {{"off"}, false},
      {{}, false},
      {{"none", "minimal", "low", "medium", "high", "xhigh", "max", "low"}, false},
  };
  for (const EffortCase& c : efforts) {
    auto got = AgentReasoningOptions(true, c.efforts);
    EXPECT_EQ(got.ok(), c.ok) << ::testing::PrintToString(c.efforts);
    if (!got.ok()) {
      EXPECT_EQ(got.error().Message(), "invalid account model reasoning efforts");
    }
  }
  // With no list, a model that does not reason is fine: absence is tested before the reasoning
  // flag.
  auto absent = AgentReasoningOptions(false, std::nullopt);
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->empty());
}

}  // namespace
}  // namespace pluvo::providers::quorvel
