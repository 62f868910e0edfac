// The agent module against a real workspace database: sessions whose run the last shutdown cut
// off read as paused after the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::app {
namespace {

using testing::AppTest;

TEST_F(AppTest, StartPausesTheSessionsALastShutdownCutOff) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  PLUVO_ASSERT_OK(app_->Close(ctx));
  const std::string database = dir_ + "/workspace/.quorvel-pluvo/db/app.db";
  {
    auto db = repository::OpenSQLite(ctx, database);
    PLUVO_ASSERT_OK(db);
    for (const char* status : {"running", "waiting", "completed"}) {
      PLUVO_ASSERT_OK((*db)
                          ->Exec(ctx,
                                 "INSERT INTO agent_sessions (session_id, last_status, "
                                 "last_message, updated_at) VALUES (?, ?, 'm', ?)",
                                 std::string("g-") + status, std::string(status), Time::FromUnix(1))
                          .error());
    }
  }

  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  PLUVO_ASSERT_OK(app_->Close(ctx));
  auto db = repository::OpenSQLite(ctx, database);
  PLUVO_ASSERT_OK(db);
  struct Want {
    std::string session, status, message;
  };
  for (const Want& want : std::vector<Want>{{"g-running", "paused", "上次运行已因应用重启暂停。"},
                                            {"g-waiting", "paused", "上次运行已因应用重启暂停。"},
                                            {"g-completed", "completed", "m"}}) {
    SCOPED_TRACE(want.session);
    auto rows = (*db)->Select<std::string>(
        ctx, "SELECT last_status || '|' || last_message FROM agent_sessions WHERE session_id = ?",
        want.session);
    PLUVO_ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front(), want.status + "|" + want.message);
  }
}

// Serve assembles the agent application before the routes: a session is created and an
// unknown one is not found, where without the application both answer "internal error".
TEST_F(AppTest, ServeAnswersAgentSessionsThroughTheApplication) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  httplib::Client client = Client();
  httplib::Result created = client.Post("/api/v1/agent/sessions", "", "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200) << created->body;
  EXPECT_THAT(created->body, ::testing::HasSubstr("session-"));
  auto [status, body] = Get("/api/v1/agent/sessions/session-0000000000000000/status");
  EXPECT_EQ(status, 404) << body.dump();
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

TEST_F(AppTest, ServeAnswersTheAgentRuntimeConfiguration) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  // Without a pi bundle the catalog cannot load: the fixed unavailable answer, not a 404.
  auto [status, body] = Get("/api/v1/agent/runtime-config");
  if (status == 200) {
    EXPECT_TRUE(body["data"].is_object()) << body.dump();
  } else {
    EXPECT_EQ(status, 503) << body.dump();
    EXPECT_EQ(body["message"], "Agent 运行环境暂不可用，请检查运行配置后重试") << body.dump();
  }
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

}  // namespace
}  // namespace pluvo::app
