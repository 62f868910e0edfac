// The agent facade over the real agent application (coordinator and state store on SQLite
// and the PostgreSQL test server) and the real event broker.
#include "services/server/internal/http/agentroutes/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "packages/agent/errors.h"
#include "services/server/internal/app/mcpsources/mcp_sources.h"
#include "services/server/internal/service/agentapp/application_test_support.h"
#include "services/server/internal/service/events/broker.h"

namespace pluvo::http::agentroutes {
namespace {

using app::mcpsources::NewDocumentToolScopeSource;
using app::mcpsources::NewRuntimeConfigSource;

namespace ag = pluvo::agent;

// An API built from an empty configuration must answer each of these calls without an application
// behind it. The failure comes in whatever form the call returns: a result, a plain error, the
// second half of a pair or an err field.
TEST(AgentAPIWithoutApplicationTest, EveryOperationFailsUnavailable) {
  API api(APIConfig{});
  const Context ctx;
  const std::string want = "agent runtime is unavailable";
  EXPECT_EQ(api.CreateAgentSession(ctx, "s1", "p1").error().Message(), want);
  EXPECT_EQ(api.ContinueAgentSession(ctx, "s2", "p1", "s1").Message(), want);
  EXPECT_EQ(api.ProjectAgentSessionID(ctx, "p1").error().Message(), want);
  EXPECT_EQ(api.ListAgentSessions(ctx, "p1", "").error().Message(), want);
  EXPECT_EQ(api.AgentSessionStatusForProject(ctx, "s1", "p1").second.Message(), want);
  EXPECT_EQ(api.CancelAgentSession(ctx, "s1", "p1").err.Message(), want);
  EXPECT_EQ(api.DeleteAgentSession(ctx, "s1", "p1").Message(), want);
  EXPECT_TRUE(api.PendingAgentPermissions("s1").empty());
  // The run report has a wording of its own, different from the shared message above.
  EXPECT_EQ(api.ReadAgentRunReport(ctx, "p1", "s1", "r1").error().Message(),
            "Agent runtime unavailable");
  // No error can be returned here, so the answer is the same as for a session without an active
  // run: an empty id and false.
  EXPECT_EQ(api.ResolveActiveAgentRunID(Context::Background(), "s1", "p1"),
            std::make_pair(std::string(), false));
  EXPECT_EQ(api.PreparePiAgentSession(ctx, "s1", "p1").second.Message(), want);
  EXPECT_EQ(api.LoadAccountChat(ctx, "p1", "").error().Message(), want);
  // This variant has no error to return either. It echoes the session id and reports the session
  // as not running.
  const AgentSessionStatus bare = api.StatusForProject("s1", "p1");
  EXPECT_EQ(bare.session_id, "s1");
  EXPECT_FALSE(bare.running);

  // Three cases: no API at all is an error, an API without a readiness callback counts as ready,
  // and a callback's own error is passed on unchanged.
  EXPECT_EQ(ReadinessError(nullptr).Message(), "api handler is nil");
  EXPECT_FALSE(ReadinessError(&api));
  API failing(APIConfig{.readiness = [] { return Error("workspace not ready"); }});
  EXPECT_EQ(ReadinessError(&failing).Message(), "workspace not ready");
  // Without an application there is no source at all, so a caller tests the pointer instead of
  // handling an error on each lookup.
  EXPECT_EQ(NewDocumentToolScopeSource(nullptr), nullptr);
}

// A run of 60 s with a business wait from 10 to 30 and a native wait from 20 to 40. Each is 20 s
// by itself, but together they cover only 10 to 40. The combined wait is therefore 30 s, which
// leaves 30 s without waiting; adding them up would give 40 and 20.
TEST(RunWaitTimingsTest, OverlappingWaitsCountOnce) {
  const Time start = Time::FromUnix(1'000);
  const Time end = Time::FromUnix(1'060);
  auto at = [&](int s) { return Time::FromUnix(1'000 + s); };
  AgentRunReport report;
  FillRunWaitTimings(report, start, end,
                     std::vector<service::selections::WaitInterval>{{at(10), at(30)}},
                     std::vector<service::selections::WaitInterval>{{at(20), at(40)}});
  EXPECT_EQ(report.wait_timings_ms["total"], 60'000);
  EXPECT_EQ(report.wait_timings_ms["businessConfirmationWait"], 20'000);
  EXPECT_EQ(report.wait_timings_ms["nativeInteractionWait"], 20'000);
  EXPECT_EQ(report.wait_timings_ms["interactionWait"], 30'000);
  EXPECT_EQ(report.wait_timings_ms["totalExcludingInteractionWait"], 30'000);
  // Only the totals merge the overlap. The report keeps both intervals, each with its kind.
  ASSERT_EQ(report.wait_intervals.size(), 2u);
  EXPECT_EQ(report.wait_intervals[0].kind, "business");
  EXPECT_EQ(report.wait_intervals[1].kind, "native");

  // Without business waits: no business key; a wait before the start is clipped to it.
  AgentRunReport partial;
  // The run spans 0 to 60. The wait from -5 to 5 counts as 0 to 5, which gives the 5,000 ms, and
  // the one from 70 to 80 lies wholly after the end and is dropped, which leaves a single
  // interval. An absent list, unlike an empty one, means that the business waits are not known.
  FillRunWaitTimings(
      partial, start, end, std::nullopt,
      std::vector<service::selections::WaitInterval>{{at(-5), at(5)}, {at(70), at(80)}});
  EXPECT_FALSE(partial.wait_timings_ms.contains("businessConfirmationWait"));
  EXPECT_EQ(partial.wait_timings_ms["interactionWait"], 5'000);
  ASSERT_EQ(partial.wait_intervals.size(), 1u);
  EXPECT_EQ(partial.wait_intervals[0].start, FormatRFC3339Nano(start));
}

// Fixture that calls the API directly, with no HTTP in between, over a started application. Runs
// block on gate_, so a test that starts one has to open the gate before it waits for the run.
class AgentAPITest : public service::agentapp::testing::AgentApplicationTest {
 protected:
  // The script is set before the application starts, and the API is built last because it takes
  // the running application. session_sources is shared with the test, which may still add lookups
  // afterwards.
  void StartAPI(
      const std::function<void(service::agentapp::AgentApplicationConfig&)>& adjust = nullptr,
      std::shared_ptr<const SessionSources> session_sources = nullptr) {
    engine_->SetScript([this](const Context& ctx, ag::RunRequest&, ag::EventSink&) {
      gate_.Wait(ctx);
      return Result<ag::RunResult>(ag::RunResult{});
    });
    Start(adjust);
    // This broker is given no journal, so a test has to subscribe before it publishes.
    broker_ = std::make_shared<service::events::AgentEventBroker>();
    api_ = std::make_shared<API>(
        APIConfig{.chat = chat_,
                  .events = std::make_shared<service::events::Broker>(broker_),
                  .agent_application = app_,
                  .session_sources = std::move(session_sources)});
  }
  ag::agenttest::Gate gate_;
  std::shared_ptr<service::events::AgentEventBroker> broker_;
  std::shared_ptr<API> api_;
};

// Asks for the active run while the gate holds it, then reads the report once it has ended.
TEST_P(AgentAPITest, RunReportAndActiveRunOfTheProject) {
  StartAPI();
  const std::string s = NewSession("p1");
  auto first = app_->SendMessage(
      ctx_, {.client_request_id = "c1", .session_id = s, .project_id = "p1", .prompt = "写"});
  PLUVO_ASSERT_OK(first);
  // The ids are passed with blanks around them and still match, so they are trimmed before the
  // lookup. The same session under p2, below, has no active run.
  auto [run, active] = api_->ResolveActiveAgentRunID(Context::Background(), " " + s + " ", " p1 ");
  EXPECT_TRUE(active);
  EXPECT_EQ(run, first->run_id);
  EXPECT_FALSE(api_->ResolveActiveAgentRunID(Context::Background(), s, "p2").second);

  gate_.Open();
  PLUVO_ASSERT_OK(app_->WaitRun(ctx_, s, first->run_id).second);
  auto report = api_->ReadAgentRunReport(ctx_, "p1", s, first->run_id);
  PLUVO_ASSERT_OK(report);
  EXPECT_EQ(report->status, "succeeded");
  // The wait figures are marked as partial and the business key is left out. A zero there would
  // claim that nobody had waited.
  EXPECT_TRUE(report->wait_timings_partial);  // no selection service
  EXPECT_FALSE(report->wait_timings_ms.contains("businessConfirmationWait"));
}

TEST_P(AgentAPITest, SavedBriefReachesSubscribers) {
  StartAPI();
  // Subscribed before the update is published; the event would otherwise have no receiver.
  auto sub = broker_->Subscribe();
  api_->PublishProjectBriefUpdated("p1", {.medium = "短剧"});
  auto got = sub.Events().Receive(ctx_);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ((*got)->type, "project.brief.updated");
  EXPECT_EQ((*got)->message, "项目设定已更新。");
  EXPECT_EQ((*got)->project_id, "p1");
}

TEST_P(AgentAPITest, EventsSourcesAndChatOfTheProject) {
  // A lookup that knows no session, and, added only after the API was built, the bot's
  // answer for the one session bound to a group chat: the lists ask every lookup at call time.
  auto sources = std::make_shared<SessionSources>();
  // Returning no value passes the question on to the next lookup, so this one must not hide the
  // answer of those added after it.
  sources->Add([](const Context&, std::string_view) { return std::optional<SessionSource>(); });
  StartAPI(nullptr, sources);
  // The session's id is not known yet. The lookups share this string and read it on each call, so
  // they start to match once the id is stored in it below.
  auto bound = std::make_shared<std::string>();
  sources->Add([bound](const Context&, std::string_view id) {
    std::optional<SessionSource> source;
    if (id == *bound) source = SessionSource{"messenger", "group", "编剧群"};
    return source;
  });
  // A later lookup does not override one that already knows the session.
  sources->Add([bound](const Context&, std::string_view id) {
    std::optional<SessionSource> source;
    if (id == *bound) source = SessionSource{"other", "p2p", "不该出现"};
    return source;
  });
  // A project without a session has an empty chat whose lists are present.
  auto empty = api_->LoadAccountChat(ctx_, "p9", "");
  PLUVO_ASSERT_OK(empty);
  // Compared as serialized JSON, because that is where an empty list could turn into null or be
  // left out.
  const nlohmann::json chat = nlohmann::json::parse(*json::MarshalChecked(*empty));
  EXPECT_EQ(chat["projectId"], "p9");
  EXPECT_EQ(chat["messages"], nlohmann::json::array());
  EXPECT_EQ(chat["activity"], nlohmann::json::array());

  const std::string s = NewSession("p1");
  const std::string global = NewSession();
  // Leaving out the project does not open a project's session: it is a mismatch, whereas the
  // account-wide session loads in just this way.
  EXPECT_TRUE(Is(api_->LoadAccountChat(ctx_, "", s).error(), ag::ErrProjectMismatch()));
  PLUVO_ASSERT_OK(api_->LoadAccountChat(ctx_, "", global));

  *bound = s;
  auto listed = api_->ListAgentSessions(ctx_, "p1", "active");
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE((*listed)[0].source.has_value());
  EXPECT_EQ((*listed)[0].source->name, "编剧群");
  EXPECT_THAT(json::Marshal((*listed)[0]),
              ::testing::HasSubstr(
                  R"("source":{"platform":"messenger","chatType":"group","name":"编剧群"})"));
  // The same lookups are in place for the account-wide list, but none of them knows this session,
  // so the source stays unset.
  auto globals = api_->ListAgentSessions(ctx_, "", "active");
  PLUVO_ASSERT_OK(globals);
  ASSERT_EQ(globals->size(), 1u);
  EXPECT_FALSE((*globals)[0].source.has_value());

  // Internal events: a refused one is not published; a card reaches subscribers.
  auto sub = api_->SubscribeAgentEvents();
  // The subscription already exists at this point. If the refused event had been published, it
  // would be the first one received below, in place of the card.
  EXPECT_EQ(api_->PublishInternalAgentEvent(R"({"type":"agent.run.completed"})").Message(),
            "unsupported internal event type");
  PLUVO_ASSERT_OK(api_->PublishInternalAgentEvent(
      R"({"type":"agent.ui","sessionId":")" + s +
      R"(","projectId":"p1","card":{"version":1,"kind":"selection"}})"));
  auto got = sub.Events().Receive(ctx_);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ((*got)->type, "agent.ui");
  EXPECT_EQ((*got)->session_id, s);

  // A run's bus publishes with the run's identity.
  std::unique_ptr<service::events::Bus> bus = api_->NewAgentEventBus(s, " p1 ", "run-1", "");
  ASSERT_NE(bus, nullptr);
  // Only type and message are given. The session, project and run ids checked below come from the
  // bus, with the blanks around the project id removed.
  bus->PublishEvent({.type = "agent.activity", .message = "读取文档"});
  auto carried = sub.Events().Receive(ctx_);
  PLUVO_ASSERT_OK(carried);
  EXPECT_EQ((*carried)->session_id, s);
  EXPECT_EQ((*carried)->project_id, "p1");
  EXPECT_EQ((*carried)->run_id, "run-1");
  EXPECT_THAT(API::NewEventID(), ::testing::MatchesRegex("event-[0-9a-f]{16}"));
}

// The gate keeps the run alive, so both sources can be asked about a run that is active for
// certain.
TEST_P(AgentAPITest, RuntimeSourceResolvesTheLiveRun) {
  StartAPI();
  const std::string s = NewSession("p1");
  auto sent = app_->SendMessage(ctx_, {.session_id = s, .project_id = "p1", .prompt = "写"});
  PLUVO_ASSERT_OK(sent);
  std::shared_ptr<mcpservers::protocol::RuntimeConfigSource> source = NewRuntimeConfigSource(api_);
  // The last argument is the run id the caller brings along. A live run of the session in that
  // project takes precedence over it; under p2, next, there is none, so the caller's own id comes
  // back.
  EXPECT_EQ(
      mcpservers::protocol::ResolveAgentMCPRunID(Context::Background(), *source, s, "p1", "stale"),
      sent->run_id);
  EXPECT_EQ(
      mcpservers::protocol::ResolveAgentMCPRunID(Context::Background(), *source, s, "p2", "stale"),
      "stale");

  // The scope source answers only for the live run.
  auto scopes = NewDocumentToolScopeSource(app_);
  ASSERT_NE(scopes, nullptr);
  // Session and project are right in both calls, so only the run id decides between an answer and
  // the refusal.
  PLUVO_ASSERT_OK(scopes->DocumentToolScope(ctx_, "p1", s, sent->run_id));
  EXPECT_EQ(scopes->DocumentToolScope(ctx_, "p1", s, "run-other").error().Message(),
            "active Agent run required");
  // The run has to be let go before the wait, which would otherwise be waiting on a run that the
  // gate still holds.
  gate_.Open();
  PLUVO_ASSERT_OK(app_->WaitRun(ctx_, s, sent->run_id).second);
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentAPITest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::http::agentroutes
