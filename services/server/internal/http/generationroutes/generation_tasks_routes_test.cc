// The generation routes over loopback HTTP with a recording service: parameter and body
// checks that answer before the service runs, the path's session winning over the body's,
// the error mappings of deletions and confirmations, the queue settings bounds, and the
// answers that are not envelopes (voice samples, text streams).
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "services/server/internal/http/generationroutes/fake_service_test_support.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::http::generationroutes {
namespace {

using nlohmann::json;
using testing::FakeGenerationService;
using testing::GenerationRoutesHarness;

// googletest builds a new fixture for each test, so recorded calls and planted errors do not carry
// over from one test to the next. Tests plant results in fake_ before a call and read what the
// service received from calls() afterwards.
class GenerationTasksRoutesTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeGenerationService> fake_ = std::make_shared<FakeGenerationService>();
  // Declared after fake_ because members are initialized in declaration order and the harness
  // takes the fake.
  GenerationRoutesHarness harness_{fake_};
};

TEST_F(GenerationTasksRoutesTest, TaskListsReadNonNegativeNumbers) {
  struct Case {
    std::string query;
    int status;
    std::string message;
    int64_t limit;
    int64_t offset;
  };
  // An empty value reads like an absent one, as 0. Signs, words and fractions are refused. With
  // both values bad the message names limit, which shows that limit is checked before offset.
  const Case cases[] = {
      {"", 200, "", 0, 0},
      {"?limit=&offset=", 200, "", 0, 0},
      {"?limit=20&offset=40", 200, "", 20, 40},
      {"?limit=-1", 400, "limit must be a non-negative number", 0, 0},
      {"?limit=ten", 400, "limit must be a non-negative number", 0, 0},
      {"?limit=1.5", 400, "limit must be a non-negative number", 0, 0},
      {"?limit=-1&offset=-1", 400, "limit must be a non-negative number", 0, 0},
      {"?limit=5&offset=x", 400, "offset must be a non-negative number", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto [status, body] = harness_.Call("GET", "/api/v1/generation/tasks" + c.query);
    EXPECT_EQ(status, c.status) << body.dump();
    // A refused row has only a message to check; the task query and the data below belong to
    // successful calls.
    if (c.status != 200) {
      EXPECT_EQ(body["message"], c.message);
      continue;
    }
    // ASSERT rather than EXPECT: the lines below dereference the optional.
    ASSERT_TRUE(fake_->calls().task_query.has_value());
    EXPECT_EQ(fake_->calls().task_query->limit, c.limit);
    EXPECT_EQ(fake_->calls().task_query->offset, c.offset);
    EXPECT_EQ(body["data"]["tasks"][0]["id"], "task-1");
  }
}

// The session in the path beats the one in the query: s1 is listed although the query says s2. The
// batch id still comes from the query and is trimmed, so " b1 " arrives as "b1".
TEST_F(GenerationTasksRoutesTest, TheSessionRouteListsItsOwnSession) {
  auto [status, body] =
      harness_.Call("GET", "/api/v1/generation/sessions/s1/tasks?sessionId=s2&batchId=%20b1%20");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(fake_->calls().task_query->session_id, "s1");
  EXPECT_EQ(fake_->calls().task_query->batch_id, "b1");

  // Without a session in the path the query's value counts, trimmed in the same way.
  ASSERT_EQ(harness_.Call("GET", "/api/v1/generation/tasks?sessionId=%20s2%20").first, 200);
  EXPECT_EQ(fake_->calls().task_query->session_id, "s2");
}

// sessionId is a declared body key, so sending s2 is no error; the path's s1 simply replaces it
// before the service sees the message.
TEST_F(GenerationTasksRoutesTest, AMessageLandsInThePathsSession) {
  auto [status, body] = harness_.Call("POST", "/api/v1/generation/sessions/s1/messages",
                                      R"({"kind":"image","sessionId":"s2","prompt":"a cat"})");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["data"]["status"], "queued");
  ASSERT_TRUE(fake_->calls().message.has_value());
  EXPECT_EQ(fake_->calls().message->conversation_id, "s1");
  EXPECT_EQ(fake_->calls().message->prompt, "a cat");
}

TEST_F(GenerationTasksRoutesTest, UndeclaredBodyKeysAreRefusedBeforeTheService) {
  // Each body is valid JSON with one key its route does not declare: colour, extra, owner and x.
  const std::pair<std::string, std::string> posts[] = {
      {"/api/v1/generation/sessions/s1/messages", R"({"kind":"image","colour":"red"})"},
      {"/api/v1/generation/batches", R"({"items":[],"extra":1})"},
      {"/api/v1/generation/sessions", R"({"kind":"image","title":"t","owner":"x"})"},
      {"/api/v1/generation/voice-preview", R"({"routeId":"r","voiceId":"v","x":1})"},
  };
  for (const auto& [path, body_text] : posts) {
    SCOPED_TRACE(path);
    auto [status, body] = harness_.Call("POST", path, body_text);
    EXPECT_EQ(status, 400);
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with this prefix". The rest of the message, the decoder's own detail, is left open.
    EXPECT_EQ(body["message"].get<std::string>().rfind("invalid json body: ", 0), 0u)
        << body.dump();
  }
  EXPECT_FALSE(fake_->calls().message.has_value());
}

// The error kind decides what the caller sees. A conflict becomes 409 and keeps its text "busy";
// an error without a kind becomes 500 and its text is replaced, so "disk on fire" does not leave
// the server.
TEST_F(GenerationTasksRoutesTest, ClassifiedMessageErrorsKeepTheirStatus) {
  fake_->message_err = domain::generationrecords::WrapError(
      domain::generationrecords::kErrorKindConflict, Error("busy"));
  auto [status, body] =
      harness_.Call("POST", "/api/v1/generation/sessions/s1/messages", R"({"kind":"image"})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["message"], "busy");

  fake_->message_err = Error("disk on fire");
  std::tie(status, body) =
      harness_.Call("POST", "/api/v1/generation/sessions/s1/messages", R"({"kind":"image"})");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["message"], "internal error");
}

TEST_F(GenerationTasksRoutesTest, RemoteEndConfirmationNeedsAnExplicitTrue) {
  // Only a lone boolean true confirms. The number 1 is not accepted for it, and an undeclared key
  // spoils even a true. Broken JSON gets the same message as a plain false, not the decoder's
  // text.
  for (const char* refused : {R"({"confirmed":false})", "{}", "not json", R"({"confirmed":1})",
                              R"({"confirmed":true,"why":"x"})"}) {
    SCOPED_TRACE(refused);
    auto [status, body] =
        harness_.Call("POST", "/api/v1/generation/tasks/t/confirm-remote-ended", refused);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["message"], kConfirmRemoteEndedMessage);
  }
  // Checked before the accepted call below, which records a task.
  EXPECT_FALSE(fake_->calls().confirmed_task.has_value());

  auto [status, body] = harness_.Call("POST", "/api/v1/generation/tasks/t/confirm-remote-ended",
                                      R"({"confirmed":true})");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["data"], json({{"confirmed", true}}));
  EXPECT_EQ(fake_->calls().confirmed_task, "t");

  // An error without a kind answers 409 with its own text on this route, whereas the message route
  // turns such an error into a 500.
  fake_->confirm_err = Error("execution is still running");
  std::tie(status, body) = harness_.Call("POST", "/api/v1/generation/tasks/t/confirm-remote-ended",
                                         R"({"confirmed":true})");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["message"], "execution is still running");
}

TEST_F(GenerationTasksRoutesTest, DeletingAnActiveTaskIsAConflict) {
  // The sentinel is wrapped with %w, so the handlers must find it inside the chain. The answer is
  // the fixed kActiveTaskDeleteMessage, without the "deleting task" prefix.
  fake_->delete_err = Errorf("deleting task: %w", service::generation::tasks::ErrTaskStillActive());
  for (const char* path : {"/api/v1/generation/tasks/t1", "/api/v1/generation/tasks/t1/assets/0"}) {
    SCOPED_TRACE(path);
    auto [status, body] = harness_.Call("DELETE", path);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(body["message"], kActiveTaskDeleteMessage);
  }

  // The empty Error clears the planted failure, so the answers below come from task_found alone.
  // Deleting an asset names the asset in its message, deleting a task names the task.
  fake_->delete_err = Error();
  fake_->task_found = false;
  EXPECT_EQ(harness_.Call("DELETE", "/api/v1/generation/tasks/t1").second["message"],
            "generation task not found");
  EXPECT_EQ(harness_.Call("DELETE", "/api/v1/generation/tasks/t1/assets/2").second["message"],
            "generation task asset not found");
  EXPECT_EQ(harness_.Call("GET", "/api/v1/generation/tasks/t1").first, 404);
}

// A task the caller cannot see (another account's: its row is not found in the caller's
// scope) or one another write removed while the request ran answers as a task that never was;
// one that another write only changed is a conflict.
TEST_F(GenerationTasksRoutesTest, ATaskThatIsNotTheCallersOrWentAwayAnswersAsOneThatNeverWas) {
  namespace tasks = service::generation::tasks;
  // err is planted for the cancel and for both deletions; still_there becomes the fake's
  // task_found, which tells whether the task can still be read after the failure.
  struct Case {
    std::string what;
    Error err;
    bool still_there;
    int status;
    std::string cancel, remove, remove_asset;  // the three answers' messages
  };
  // The last two rows carry the same sentinel and differ in still_there: gone gives 404, still
  // present gives 409. The status therefore cannot be derived from the error alone.
  const std::vector<Case> cases = {
      {"another account's", Errorf("cancelling: %w", tasks::ErrTaskRecordNotFound()), false, 404,
       "generation task not found", "generation task not found", "generation task asset not found"},
      {"removed meanwhile", Errorf("writing: %w", tasks::ErrTaskChangedDuringPreparation()), false,
       404, "generation task not found", "generation task not found",
       "generation task asset not found"},
      {"changed meanwhile", tasks::ErrTaskChangedDuringPreparation(), true, 409,
       tasks::ErrTaskChangedDuringPreparation().Message(),
       tasks::ErrTaskChangedDuringPreparation().Message(),
       tasks::ErrTaskChangedDuringPreparation().Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cancelling and deleting fail through separate fields of the fake, so both are set for the
    // three requests below.
    fake_->cancel_err = c.err;
    fake_->delete_err = c.err;
    fake_->task_found = c.still_there;
    for (const auto& [method, path, message] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/api/v1/generation/tasks/t1/cancel", c.cancel},
             {"DELETE", "/api/v1/generation/tasks/t1", c.remove},
             {"DELETE", "/api/v1/generation/tasks/t1/assets/0", c.remove_asset}}) {
      auto [status, body] = harness_.Call(method, path);
      EXPECT_EQ(status, c.status) << method << " " << path << " " << body.dump();
      EXPECT_EQ(body["message"], message) << method << " " << path;
    }
  }
}

TEST_F(GenerationTasksRoutesTest, AssetEditsCheckTheIndexFirstAndNeedAChange) {
  // A sign, a letter and an exponent are all refused: the index is read as plain digits, so "1e3"
  // is not 1000.
  for (const char* index : {"-1", "x", "1e3"}) {
    SCOPED_TRACE(index);
    // The body is not even read: an undeclared key would otherwise answer first.
    auto [status, body] = harness_.Call(
        "PATCH", std::string("/api/v1/generation/tasks/t1/assets/") + index, R"({"bad":1})");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["message"], "assetIndex must be a non-negative number");
  }
  // A resourceType of spaces counts as not given, which leaves this body as empty as {}.
  for (const char* empty : {"{}", R"({"resourceType":"   "})"}) {
    SCOPED_TRACE(empty);
    auto [status, body] = harness_.Call("PATCH", "/api/v1/generation/tasks/t1/assets/0", empty);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["message"], "selected, title, or resourceType is required");
  }
  // Being present is what makes a change, not the value: false deselects and "" clears the title,
  // so neither may be treated as missing.
  for (const char* change : {R"({"selected":false})", R"({"title":""})"}) {
    SCOPED_TRACE(change);
    auto [status, body] = harness_.Call("PATCH", "/api/v1/generation/tasks/t1/assets/3", change);
    EXPECT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["data"]["id"], "t1");
  }
  // Holds the update of the last round, whose empty title must reach the service as an empty
  // string.
  EXPECT_EQ(fake_->calls().asset_update->title, "");
}

TEST_F(GenerationTasksRoutesTest, QueueSettingsBodiesAreBoundedAndComplete) {
  const std::string too_big =
      R"({"revision":1,"limits":{"a":1},"pad":")" + std::string(70000, 'x') + R"("})";
  for (const std::string& refused :
       {std::string(R"({"limits":{}})"), std::string(R"({"revision":1} {})"),
        std::string(R"({"revision":-1})"), std::string(R"({"revision":1,"x":2})"), too_big}) {
    // Cut to 40 characters so that a failure does not print the 70000-character body.
    SCOPED_TRACE(refused.substr(0, 40));
    auto [status, body] = harness_.Call("PUT", "/api/v1/settings/generation/queues", refused);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["message"], kInvalidQueueSettingsMessage);
  }
  EXPECT_FALSE(fake_->calls().queue_update.has_value());

  // Uses the raw client because harness_.Call returns just the status and the parsed body, and the
  // Cache-Control header is checked here.
  httplib::Client client = harness_.Client();
  httplib::Result res = client.Put("/api/v1/settings/generation/queues",
                                   R"({"revision":7,"limits":{"group-a":2}})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  ASSERT_TRUE(fake_->calls().queue_update.has_value());
  EXPECT_EQ(fake_->calls().queue_update->first, 7u);
  EXPECT_EQ(fake_->calls().queue_update->second.at("group-a"), 2);

  res = client.Get("/api/v1/debug/generation-queues");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
}

// The body is a valid one, so the 403 comes from the account alone. The same account may still
// read the settings.
TEST(GenerationAccountRoutesTest, AnAccountMayNotChangeTheSharedQueueLimits) {
  auto fake = std::make_shared<FakeGenerationService>();
  GenerationRoutesHarness harness(fake, {.account_id = "acct-1"});
  auto [status, body] =
      harness.Call("PUT", "/api/v1/settings/generation/queues", R"({"revision":1,"limits":{}})");
  EXPECT_EQ(status, 403);
  EXPECT_FALSE(fake->calls().queue_update.has_value());
  EXPECT_EQ(harness.Call("GET", "/api/v1/settings/generation/queues").first, 200);
}

// The body's "studio" is ignored: the path's project-p1 names the scope, which gets its own prefix
// and so becomes project-project-p1. The read below answers with the session id as the path gave
// it.
TEST_F(GenerationTasksRoutesTest, PreferencesAreStoredUnderThePathsSession) {
  auto [status, body] = harness_.Call("PUT", "/api/v1/generation/sessions/project-p1/preferences",
                                      R"({"sessionId":"studio","stylePresetId":"ink"})");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(fake_->calls().preference_update->scope_id, "project-project-p1");
  EXPECT_EQ(fake_->calls().preference_update->style_preset_id, "ink");
  EXPECT_EQ(harness_.Call("GET", "/api/v1/generation/sessions/agent:video/preferences")
                .second["data"]["sessionId"],
            "agent:video");
}

TEST_F(GenerationTasksRoutesTest, TheLiteralReadWinsOverANotificationId) {
  ASSERT_EQ(harness_.Call("PATCH", "/api/v1/generation/notifications/read").first, 200);
  EXPECT_EQ(fake_->calls().marked_all_project, "");
  auto [status, body] = harness_.Call("PATCH", "/api/v1/generation/notifications/n1/read");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["data"]["id"], "n1");

  ASSERT_EQ(harness_.Call("PATCH", "/api/v1/projects/p1/generation/notifications/read?projectId=p2")
                .first,
            200);
  // The path's p1 wins over the p2 in the query.
  EXPECT_EQ(fake_->calls().marked_all_project, "p1");
  EXPECT_EQ(harness_.Call("PATCH", "/api/v1/projects/p1/generation/notifications/n1/read").first,
            404);
}

// All six writes send the same "{}" and must get 403, whatever body the route would otherwise
// expect.
TEST(GenerationProjectRoutesTest, WritesOfAReadOnlyProjectStopAtTheGuard) {
  auto fake = std::make_shared<FakeGenerationService>();
  GenerationRoutesHarness harness(fake, {.read_only_projects = {"legacy"}});
  const std::pair<std::string, std::string> writes[] = {
      {"PATCH", "/api/v1/projects/legacy/generation/notifications/read"},
      {"POST", "/api/v1/projects/legacy/generation/provider-prompt-preview"},
      {"POST", "/api/v1/projects/legacy/generation/selected-assets"},
      {"DELETE", "/api/v1/projects/legacy/generation/selected-assets/s1"},
      {"POST", "/api/v1/projects/legacy/generation-list-assets"},
      {"DELETE", "/api/v1/projects/legacy/generation-list-assets/a1"},
  };
  for (const auto& [method, path] : writes) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(harness.Call(method, path, "{}").first, 403);
  }
  EXPECT_EQ(fake->calls().marked_all_project, "<none>");
  // Reads pass, and the account-wide read mark is never guarded.
  EXPECT_EQ(harness.Call("GET", "/api/v1/projects/legacy/generation/notifications").first, 200);
  EXPECT_EQ(harness.Call("GET", "/api/v1/projects/legacy/generation-list-assets").first, 200);
  // A projectId in the query does not bring in the guard; only the project routes above have it.
  EXPECT_EQ(harness.Call("PATCH", "/api/v1/generation/notifications/read?projectId=legacy").first,
            200);
}

TEST_F(GenerationTasksRoutesTest, OnlyRefreshAllAsksForACatalogRefresh) {
  for (const char* query : {"?refresh=ALL", "?refresh=%20all%20", "?refresh=yes", ""}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(harness_.Call("GET", std::string("/api/v1/generation/models") + query).first, 200);
  }
  // Two of the four calls count: "ALL" and " all " match once trimmed and compared without case,
  // while "yes" and a missing value do not. Every call still answers 200.
  EXPECT_EQ(fake_->calls().refreshes, 2);
}

TEST_F(GenerationTasksRoutesTest, VoiceSamplesAnswerTheirBytesOrAnEnvelope) {
  // No sample is planted yet, so the miss is an ordinary JSON envelope and Call can parse it.
  auto [status, body] = harness_.Call("GET", "/api/v1/generation/voice-previews/r1/v1");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body["message"], "voice preview not found");

  // The length 9 is explicit because the sample holds a zero byte: 3 for ID3, 1 for the zero, 5
  // for bytes. Without it the string would end after ID3. The spaces around the mime type must be
  // gone from the Content-Type header.
  fake_->voice_sample = VoicePreviewSample{
      .asset = {.route_id = "r1", .voice_id = "v 1", .mime_type = " audio/mpeg "},
      .bytes = std::string("ID3\0bytes", 9)};
  // The raw client is needed here because the body is audio bytes, not JSON.
  httplib::Client client = harness_.Client();
  // The escapes stand for a space and square brackets, so the route has to accept the voice id "v
  // 1[x]".
  httplib::Result res = client.Get("/api/v1/generation/voice-previews/r1/v%201%5Bx%5D");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::string("ID3\0bytes", 9));
  EXPECT_EQ(res->get_header_value("Content-Type"), "audio/mpeg");
  // 31536000 seconds are 365 days; immutable tells caches not to revalidate the sample within that
  // time.
  EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
}

TEST_F(GenerationTasksRoutesTest, TextStreamsFrameEventsAndEndWithThePublicError) {
  namespace dg = domain::generationrecords;
  // The second event has no type. Its frame falls back to the event name "message", and its JSON
  // leaves the type out.
  fake_->stream_events = {dg::GenerationTextStreamEvent{.type = "delta", .delta = "Hel"},
                          dg::GenerationTextStreamEvent{.delta = "lo"}};
  struct Case {
    Error err;
    std::string shown;
  };
  // As on the plain message route, an error with a kind shows its text and one without shows
  // "internal error".
  const Case cases[] = {
      {dg::WrapError(dg::kErrorKindInvalidInput, Error("prompt is required")),
       "prompt is required"},
      {Error("socket closed"), "internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // The planted error ends the stream after both events, so they must arrive ahead of it.
    fake_->stream_err = c.err;
    httplib::Client client = harness_.Client();
    httplib::Result res =
        client.Post("/api/v1/generation/sessions/s1/messages/stream",
                    R"({"kind":"text","sessionId":"s9","prompt":"hi"})", "application/json");
    ASSERT_TRUE(res);
    // The status stays 200 although the stream fails: the failure travels as a last event in the
    // body.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
    // Each frame is an event line, a data line and a blank line that ends it. Comparing the whole
    // body also proves that nothing follows the error frame.
    const std::string expected =
        "event: delta\ndata: {\"type\":\"delta\",\"delta\":\"Hel\"}\n\n"
        "event: message\ndata: {\"delta\":\"lo\"}\n\n"
        "event: error\ndata: {\"type\":\"error\",\"status\":\"failed\",\"error\":\"" +
        c.shown + "\"}\n\n";
    EXPECT_EQ(res->body, expected);
    // Streams follow the same rule as messages: the path's s1 replaces the body's s9.
    EXPECT_EQ(fake_->calls().message->conversation_id, "s1");
  }
}

}  // namespace
}  // namespace pluvo::http::generationroutes
