// The agent module against a real workspace database: sessions whose run the last shutdown cut
// off read as paused after the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/app/agent_billing.h"
#include "services/server/internal/app/app_test_support.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::app {
namespace {

using testing::AppTest;

namespace core = service::generation::core;

// Lacks the QuorvelBillingCapture base, so the dynamic cast in AgentBillingCapture gives null and
// the returned function succeeds without calling this source.
class PlainSource : public core::QuorvelCredentialSource {
 public:
  Result<core::QuorvelCredential> Current(const Context&) override {
    return core::QuorvelCredential{.access_token = "t"};
  }
  Result<core::QuorvelCredential> RefreshRejected(const Context& ctx, std::string_view) override {
    return Current(ctx);
  }
};

// The capture interface is a second base beside the credential source. AgentBillingCapture
// receives the object as a QuorvelCredentialSource and reaches this side by a dynamic cross-cast,
// which needs both bases public.
class CapturingSource : public PlainSource, public core::QuorvelBillingCapture {
 public:
  explicit CapturingSource(Error answer) : answer_(std::move(answer)) {}
  Error CaptureBillingSource(const Context&, std::string_view operation_id) override {
    // The id is recorded before the answer is returned, so a refused capture leaves its trace too.
    operations.emplace_back(operation_id);
    return answer_;
  }
  std::vector<std::string> operations;

 private:
  Error answer_;
};

// A run's billing capture reaches the account only when its source can capture, with the
// operation "agent:" + the run id and the account's answer; otherwise it succeeds unseen.
TEST(AgentBillingCaptureTest, PinsTheRunOnlyThroughASourceThatCaptures) {
  const Context ctx = Context::Background();
  // A null source casts to a null capture and takes the same path as a source that cannot capture.
  PLUVO_EXPECT_OK(AgentBillingCapture(nullptr)(ctx, "run-1"));
  PLUVO_EXPECT_OK(AgentBillingCapture(std::make_shared<PlainSource>())(ctx, "run-1"));

  auto accepting = std::make_shared<CapturingSource>(Error());
  PLUVO_EXPECT_OK(AgentBillingCapture(accepting)(ctx, "run-1"));
  EXPECT_EQ(accepting->operations, std::vector<std::string>{"agent:run-1"});

  // A set Error converts to true, and its message must come through unchanged: the wrapper adds
  // the prefix to the id and nothing to the answer.
  auto signed_out = std::make_shared<CapturingSource>(Error("请先登录 Quorvel 账号"));
  Error refused = AgentBillingCapture(signed_out)(ctx, "run-2");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "请先登录 Quorvel 账号");
  EXPECT_EQ(signed_out->operations, std::vector<std::string>{"agent:run-2"});
}

// Runs the app twice over one workspace and plants the rows of cut-off runs in between, straight
// in the SQLite file, so no real run has to be interrupted.
TEST_F(AppTest, StartPausesTheSessionsALastShutdownCutOff) {
  const Context ctx = Context::Background();
  // This first start and close leave behind the database whose agent_sessions table the inserts
  // need.
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  PLUVO_ASSERT_OK(app_->Close(ctx));
  const std::string database = dir_ + "/workspace/.quorvel-pluvo/db/app.db";
  {
    // The handle lives in its own block so that it is dropped before the app starts on the same
    // file again.
    auto db = repository::OpenSQLite(ctx, database);
    PLUVO_ASSERT_OK(db);
    // Two unfinished states and one finished one; the status also forms the id, so "waiting"
    // becomes session "g-waiting".
    for (const char* status : {"running", "waiting", "completed"}) {
      PLUVO_ASSERT_OK((*db)
                          ->Exec(ctx,
                                 "INSERT INTO agent_sessions (session_id, last_status, "
                                 "last_message, updated_at) VALUES (?, ?, 'm', ?)",
                                 std::string("g-") + status, std::string(status), Time::FromUnix(1))
                          .error());
    }
  }

  // The second start does the recovery, and the rows are read after Close, from what reached the
  // file.
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  PLUVO_ASSERT_OK(app_->Close(ctx));
  auto db = repository::OpenSQLite(ctx, database);
  PLUVO_ASSERT_OK(db);
  struct Want {
    std::string session, status, message;
  };
  // "g-completed" keeps its status and its planted message "m", which shows that recovery leaves a
  // finished session alone.
  for (const Want& want : std::vector<Want>{{"g-running", "paused", "上次运行已因应用重启暂停。"},
                                            {"g-waiting", "paused", "上次运行已因应用重启暂停。"},
                                            {"g-completed", "completed", "m"}}) {
    SCOPED_TRACE(want.session);
    // Joining both columns lets a single string be selected and compared, for example
    // "completed|m".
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
  // The id has the generated form, "session-" and sixteen hex digits, but this test never created
  // it.
  auto [status, body] = Get("/api/v1/agent/sessions/session-0000000000000000/status");
  EXPECT_EQ(status, 404) << body.dump();
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

// A project's bodiless session create reuses its current session; the route errors answer
// with their fixed texts.
TEST_F(AppTest, ServeReusesAProjectsSessionAndAnswersTheSessionRouteErrors) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  httplib::Client client = Client();
  const std::string id = NewProject("夜市");
  ASSERT_FALSE(id.empty());
  const std::string sessions = "/api/v1/projects/" + id + "/agent/sessions";
  // Posts a create and gives back the status and the parsed body. No response gives status 0 and
  // null JSON; with exceptions off, a body that is not JSON parses to a discarded value instead of
  // throwing.
  auto session_of = [&](const std::string& body) {
    httplib::Result r = client.Post(sessions, body, "application/json");
    if (!r) return std::make_pair(0, nlohmann::json());
    return std::make_pair(r->status, nlohmann::json::parse(r->body, nullptr, false));
  };
  auto [first_status, first] = session_of("");
  // Fatal, because after a failed create the missing sessionId would be null and its conversion to
  // a string below would throw.
  ASSERT_EQ(first_status, 200) << first.dump();
  const std::string session = first["data"]["sessionId"];
  EXPECT_TRUE(std::regex_match(session, std::regex("session-[0-9a-f]{16}"))) << session;
  EXPECT_EQ(session_of("").second["data"]["sessionId"], session);
  auto [fresh_status, fresh] = session_of(R"({"newSession":true})");
  EXPECT_EQ(fresh_status, 200) << fresh.dump();
  EXPECT_NE(fresh["data"]["sessionId"], session);
  auto [bogus_status, bogus] = session_of(R"({"bogus":1})");
  EXPECT_EQ(bogus_status, 400);
  // The fixed prefix is compared and the parser's detail after it is left free.
  EXPECT_THAT(bogus.value("message", ""), ::testing::StartsWith("invalid json body: "));

  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  // Each row pins a status and an exact message: "nope" as a session is a 404, while "-" as a
  // project is refused as an invalid id with 400.
  for (const Case& c :
       std::vector<Case>{{"/api/v1/agent/sessions?lifecycle=Archived", 400,
                          "unsupported agent session lifecycle"},
                         {"/api/v1/agent/sessions/nope/status", 404, "agent session not found"},
                         {"/api/v1/projects/-/agent/sessions", 400, "invalid projectId"}}) {
    SCOPED_TRACE(c.path);
    auto [status, body] = Get(c.path);
    EXPECT_EQ(status, c.status) << body.dump();
    EXPECT_EQ(body.value("message", ""), c.message) << body.dump();
  }
  httplib::Result global = client.Post("/api/v1/agent/sessions", "", "application/json");
  ASSERT_TRUE(global);
  ASSERT_EQ(global->status, 200) << global->body;
  const std::string global_id = nlohmann::json::parse(global->body)["data"]["sessionId"];
  httplib::Result deleted = client.Delete("/api/v1/agent/sessions/" + global_id);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  EXPECT_TRUE(deleted->body.empty());
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

// Serve builds the attachment store: a file uploaded to a project session is served back.
TEST_F(AppTest, ServeStoresAndServesAnAgentSessionAttachment) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  httplib::Client client = Client();
  const std::string id = NewProject("夜市");
  ASSERT_FALSE(id.empty());
  const std::string sessions = "/api/v1/projects/" + id + "/agent/sessions";
  const std::string session_id = NewProjectSession(id);
  ASSERT_FALSE(session_id.empty());
  // A hand-built multipart form with boundary "b": "--b" opens the part and "--b--" ends the form.
  // The line break before the closing delimiter belongs to the delimiter, so the file is exactly
  // the four characters, 12 bytes in UTF-8.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n夜市的灯\r\n--b--\r\n";
  httplib::Result uploaded = client.Post(sessions + "/" + session_id + "/attachments", body,
                                         "multipart/form-data; boundary=b");
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  const nlohmann::json attachment = nlohmann::json::parse(uploaded->body)["data"];
  const std::string attachment_id = attachment.value("id", "");
  // An absent id reads as "" through value() and stops the test before it is put into a URL.
  ASSERT_FALSE(attachment_id.empty()) << uploaded->body;
  httplib::Result content =
      client.Get(sessions + "/" + session_id + "/attachments/" + attachment_id + "/content");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->status, 200);
  EXPECT_EQ(content->body, "夜市的灯");
  EXPECT_EQ(content->get_header_value("Cache-Control"), "private, no-store");
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

TEST_F(AppTest, ServeAnswersTheAgentRuntimeConfiguration) {
  const Context ctx = Context::Background();
  PLUVO_ASSERT_OK(Serve(BaseConfig()).Start(ctx));
  // Without a pi bundle the catalog cannot load: an answer that says what is missing, not a
  // 404.
  auto [status, body] = Get("/api/v1/agent/runtime-config");
  EXPECT_EQ(status, 503) << body.dump();
  // rfind from position 0 tries the match only at the start, so 0 means the message begins with
  // this prefix. A missing message reads as "" and gives npos, which fails the check.
  EXPECT_EQ(body.value("message", "").rfind("the pi runtime is not installed: ", 0), 0u)
      << body.dump();
  PLUVO_ASSERT_OK(app_->Close(ctx));
}

}  // namespace
}  // namespace pluvo::app
