// What a hosted deployment announces reaches the browsers of every instance: two instances of
// the real executable on one PostgreSQL database, a loopback stand-in of the business service
// that signs browsers in, and event streams read as a browser reads them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/commercialruntime/account/testing/fake_service.h"
#include "packages/sqldb/testing/postgres_test_db.h"
#include "services/server/cmd/pluvo-server/testing/agent_journey.h"
#include "services/server/cmd/pluvo-server/testing/web_target.h"

namespace pluvo::cmd::web_announcements {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pluvo::cmd::testing::Child;
using pluvo::cmd::testing::EventStream;
using pluvo::cmd::testing::ExitCodeAfterSignal;
using pluvo::cmd::testing::WebAnswer;
using pluvo::cmd::testing::WebTargetTest;
using pluvo::commercialruntime::account::testing::ServeBrowserSessions;

constexpr char kAdaCookie[] = "s=ada-cookie-3b61";
constexpr char kBoCookie[] = "s=bo-cookie-90ae";
constexpr char kBrief[] = "project.brief.updated";

class WebAnnouncementsTest : public WebTargetTest {
 protected:
  void SetUp() override {
    WebTargetTest::SetUp();
    PLUVO_POSTGRES_TEST_SETUP(pg_);
    ServeBrowserSessions(business_, {{kAdaCookie, "user-ada"}, {kBoCookie, "user-bo"}});
    StartStandIns("pluvo-announcements");
  }

  std::vector<std::string> SharedEnv() const {
    return WebEnv({"QUORVEL_DB_DRIVER=postgres", "QUORVEL_POSTGRES_DSN=" + pg_->url()});
  }

  // A new project of the browser's account on the instance at port, with an agent session:
  // the project's path and the session's.
  std::pair<std::string, std::string> NewSession(int port, const char* cookie) {
    WebAnswer project = CallAt(port, "POST", "/api/v1/projects", cookie, {{"name", "夜市"}});
    EXPECT_EQ(project.status, 200) << project.raw;
    const std::string project_path = "/api/v1/projects/" + project.body["data"].value("id", "");
    WebAnswer session =
        CallAt(port, "POST", project_path + "/agent/sessions", cookie, json::object());
    EXPECT_EQ(session.status, 200) << session.raw;
    return {project_path,
            project_path + "/agent/sessions/" + session.body["data"].value("sessionId", "")};
  }

  static std::vector<json> Briefs(EventStream& events, const std::string& tone) {
    std::vector<json> out;
    for (const json& e : events.OfType(kBrief)) {
      if (e.contains("projectBrief") && e["projectBrief"].value("tone", "") == tone) {
        out.push_back(e);
      }
    }
    return out;
  }

  std::unique_ptr<pluvo::sqldb::testing::PostgresTestDatabase> pg_;
};

// A brief saved on either instance reaches the project's streams on both, once each and whole;
// another account's stream on the same instance sees none of it.
TEST_F(WebAnnouncementsTest, ABriefSavedOnOneInstanceReachesTheStreamsOfAnother) {
  Child first({"--workspace", Workspace()}, SharedEnv());
  const int a = BannerPort(first);
  ASSERT_GT(a, 0) << first.Stderr();
  Child second({"--workspace", dir_ + "/second/workspace"}, SharedEnv());
  const int b = BannerPort(second);
  ASSERT_GT(b, 0) << second.Stderr();

  const auto [project, session] = NewSession(a, kAdaCookie);
  const std::string bo_session = NewSession(b, kBoCookie).second;
  EventStream on_a(a, session + "/events", {{"Cookie", kAdaCookie}});
  EventStream on_b(b, session + "/events", {{"Cookie", kAdaCookie}});
  EventStream bo_on_b(b, bo_session + "/events", {{"Cookie", kBoCookie}});
  for (EventStream* stream : {&on_a, &on_b, &bo_on_b}) {
    ASSERT_TRUE(stream->WaitForType("agent.session.replay.completed", 20s)) << stream->Types();
  }

  // Saved on the first, then on the second: each stream gets the two in that order.
  const std::string notes(12000, 'n');  // more than a database notification may carry
  WebAnswer saved = CallAt(a, "PUT", project + "/brief", kAdaCookie,
                           {{"tone", "warm"}, {"genre", "drama"}, {"notes", notes}});
  ASSERT_EQ(saved.status, 200) << saved.raw << first.Stderr();
  ASSERT_TRUE(on_b.WaitFor(
      [](const json& e) {
        return e.value("type", "") == kBrief && e.dump().find("warm") != std::string::npos;
      },
      20s))
      << on_b.Types() << second.Stderr();
  saved = CallAt(b, "PUT", project + "/brief", kAdaCookie, {{"tone", "bright"}});
  ASSERT_EQ(saved.status, 200) << saved.raw << second.Stderr();
  for (EventStream* stream : {&on_a, &on_b}) {
    SCOPED_TRACE(stream == &on_a ? "the first instance's stream" : "the second's");
    ASSERT_TRUE(stream->WaitFor(
        [](const json& e) {
          return e.value("type", "") == kBrief && e.dump().find("bright") != std::string::npos;
        },
        20s))
        << stream->Types() << first.Stderr() << second.Stderr();
    const std::vector<json> warm = Briefs(*stream, "warm");
    ASSERT_EQ(warm.size(), 1u) << stream->Types();
    EXPECT_EQ(warm[0]["projectBrief"].value("notes", ""), notes);
    EXPECT_EQ(warm[0]["projectBrief"].value("genre", ""), "drama");
    EXPECT_EQ(Briefs(*stream, "bright").size(), 1u) << stream->Types();
    EXPECT_EQ(stream->OfType(kBrief).size(), 2u) << stream->Types();
  }
  EXPECT_TRUE(bo_on_b.OfType(kBrief).empty()) << bo_on_b.Types();

  EXPECT_EQ(ExitCodeAfterSignal(second, SIGINT, 20s), 0) << second.Stderr();
  EXPECT_EQ(ExitCodeAfterSignal(first, SIGINT, 20s), 0) << first.Stderr();
}

}  // namespace
}  // namespace pluvo::cmd::web_announcements
