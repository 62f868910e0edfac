/*
 * Checks what a client receives from the envelope writers and what they log. The fixture puts an
 * in-memory handler behind the default logger, and Call serves one handler on a real local server,
 * fetches one item and returns the answer, so the status, body and headers are seen as they went
 * over the wire. Handlers run inside the server while the test waits in Call; what only the
 * request knows is therefore checked in the handler or copied out through a captured reference.
 * Status mapping, public error texts and file-name headers need no request and are tested by
 * direct calls.
 */
#include "services/server/internal/http/response/envelope.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/http/response/generation_error.h"
#include "services/server/internal/http/response/headers.h"
#include "services/server/internal/service/projects/lifecycle_errors.h"

namespace pluvo::http::response {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Serves one handler under a route with a parameter, and keeps what was logged.
class EnvelopeTest : public ::testing::Test {
 protected:
  // The default logger is shared beyond this fixture, so the one in place is kept for TearDown to
  // put back; otherwise later tests would go on logging into this test's memory.
  void SetUp() override {
    previous_ = log::Default();
    log::SetDefault(log::Logger(memory_));
  }
  void TearDown() override { log::SetDefault(previous_); }

  // Each call replaces the server and client of the call before, so a test may call it several
  // times. memory_ is not emptied in between: a record logged by one call is still found after the
  // next.
  httplib::Result Call(httpserver::Handler handler) {
    httpserver::Router router;
    // Runs before the route's handler and stores a fixed id under the key the writers read, so
    // that a logged failure can be checked for its request_id.
    router.Use([](Request& req, ResponseWriter&, const httpserver::Next& next) {
      req.Set(kRequestIDKey, std::string("req-test"));
      next();
    });
    router.Get("/items/:itemId", std::move(handler));
    // The server comes before the client because the client needs the port it listens on. server_
    // is also set before the request is sent, which lets a handler reach it to begin a shutdown.
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    return client_->Get("/items/42");
  }

  // Shared with the logger installed in SetUp, so the test can read the records that a handler's
  // writer left there.
  std::shared_ptr<log::MemoryHandler> memory_ = std::make_shared<log::MemoryHandler>();
  log::Logger previous_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// The order in kJsonFields is the order in the encoded text, which the tests compare as a whole
// string.
struct Payload {
  std::string name;
  std::vector<int> items;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &Payload::name), json::Field("items", &Payload::items));
};

// Holds a double so that a test can hand the encoder a NaN, a value JSON has no way to write.
struct Floats {
  double value = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("value", &Floats::value));
};

// Comparing the whole body pins the member order too, and shows that empty params and reason
// disappear while an empty data stays as null.
TEST_F(EnvelopeTest, OKWithoutPayloadIsExactlyTheNullEnvelope) {
  auto res = Call([](Request& req, ResponseWriter& w) { OK(req, w); });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"code":0,"message":"成功","data":null,"success":true})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(EnvelopeTest, OKWritesThePayloadAsData) {
  auto res = Call(
      [](Request& req, ResponseWriter& w) { OK(req, w, Payload{.name = "<a&b>", .items = {}}); });
  ASSERT_TRUE(res);
  EXPECT_EQ(
      res->body,
      R"({"code":0,"message":"成功","data":{"name":"\u003ca\u0026b\u003e","items":[]},"success":true})");
  // An empty optional goes through the payload template, not the overload without a payload, and
  // still has to give the same null envelope.
  auto absent = Call([](Request& req, ResponseWriter& w) { OK(req, w, std::optional<Payload>()); });
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->body, R"({"code":0,"message":"成功","data":null,"success":true})");
}

// The NaN is met only after the success envelope has been opened up to its data member, so this
// also shows that nothing of the half-written success reaches the client: the status and the whole
// body are those of the error.
TEST_F(EnvelopeTest, APayloadThatCannotEncodeAnswers500) {
  auto res =
      Call([](Request& req, ResponseWriter& w) { OK(req, w, Floats{.value = std::nan("")}); });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, R"({"code":500,"message":"响应编码失败","data":null,"success":false})");
}

// Params and reason are left out as whole members when empty, while data stays as null in each
// error envelope.
TEST_F(EnvelopeTest, ErrorWithReasonLeavesOutWhatIsEmpty) {
  auto bare = Call(
      [](Request& req, ResponseWriter& w) { ErrorWithReason(req, w, 422, "", Params{}, "bad"); });
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 422);
  EXPECT_EQ(bare->body, R"({"code":422,"message":"bad","data":null,"success":false})");
  auto full = Call([](Request& req, ResponseWriter& w) {
    // Given as entryId then a, but Params is a std::map, so the body lists them sorted by key: a
    // first, then entryId.
    ErrorWithReason(req, w, 409, "prompt_pack.flow_invalid", {{"entryId", "e1"}, {"a", "b"}},
                    "flow invalid");
  });
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body, R"({"code":409,"message":"flow invalid","params":{"a":"b","entryId":"e1"},)"
                        R"("reason":"prompt_pack.flow_invalid","data":null,"success":false})");
}

// Work cut short by the server's own stop answers 503 with Retry-After and the stop's words
// through every writer that holds the error, whatever it meant to answer; the same
// cancellation before the stop answers as the writer meant.
TEST_F(EnvelopeTest, WorkTheStopCutShortAnswersTheStop) {
  // The one rule has a status and no message, so before the stop the table answers 409. The error
  // below wraps the cancellation with %w, so both the rule and the stop check have to find it
  // along the chain.
  static const ErrorTable table({{ErrCanceled(), {.status = 409}}});
  const pluvo::Error cut = Errorf("saving the item: %w", ErrCanceled());
  const struct {
    const char* name;
    std::function<void(Request&, ResponseWriter&)> write;
    int before;
  } writers[] = {
      {"Fail", [&](Request& req, ResponseWriter& w) { Fail(req, w, 500, "internal error", cut); },
       500},
      {"ErrorFromStatus",
       [&](Request& req, ResponseWriter& w) { ErrorFromStatus(req, w, 409, cut); }, 409},
      {"ErrorTable", [&](Request& req, ResponseWriter& w) { table.Answer(req, w, cut); }, 409},
  };
  for (const auto& writer : writers) {
    // Each round gets its own server from Call, so the shutdown begun in one round does not carry
    // over to the next writer.
    for (const bool stopping : {false, true}) {
      SCOPED_TRACE(std::string(writer.name) + (stopping ? ", stopping" : ""));
      httplib::Result res = Call([&](Request& req, ResponseWriter& w) {
        // The stop begins inside the handler, when the request is already running. Had it begun
        // earlier, the server could have refused the request itself and the writer under test
        // would not have run.
        if (stopping) server_->BeginShutdown();
        writer.write(req, w);
      });
      ASSERT_TRUE(res);
      const nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
      // Before the stop only the status is pinned: 500 for Fail, 409 from the argument of
      // ErrorFromStatus and 409 from the table's rule.
      if (!stopping) {
        EXPECT_EQ(res->status, writer.before) << res->body;
        continue;
      }
      EXPECT_EQ(res->status, 503) << res->body;
      EXPECT_EQ(body.value("message", ""), kStoppingMessage) << res->body;
      EXPECT_EQ(res->get_header_value("Retry-After"), kUnavailableRetryAfter);
    }
  }
}

// What the HTTP server refuses by itself while it stops reads as a handler's answer to work the
// stop cut short: a client tells the two apart by nothing.
TEST_F(EnvelopeTest, TheServersOwnStopRefusalIsTheStopsEnvelope) {
  // The handler's answer is compared byte for byte with the body the server is given for requests
  // it no longer begins, so a change to only one of the two fails here.
  httplib::Result res = Call([&](Request& req, ResponseWriter& w) {
    server_->BeginShutdown();
    AnswerStopping(req, w, Errorf("saving the item: %w", ErrCanceled()));
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, StoppingEnvelope());
}

// The handler asks for 500 and "internal error", yet both wrapped errors are recognised through
// their chain and replace the status as well as the text.
TEST_F(EnvelopeTest, FailAnswersProjectStateErrorsWithTheirOwnText) {
  auto read_only = Call([](Request& req, ResponseWriter& w) {
    Fail(req, w, 500, "internal error",
         Errorf("saving brief: %w", domain::ErrLegacyProjectReadOnly));
  });
  ASSERT_TRUE(read_only);
  EXPECT_EQ(read_only->status, 403);
  EXPECT_EQ(read_only->body,
            R"({"code":403,"message":"旧项目为只读，仅支持查看、预览和导出",)"
            R"("reason":"workspace.project_read_only","data":null,"success":false})");
  auto pending = Call([](Request& req, ResponseWriter& w) {
    Fail(req, w, 500, "internal error", Errorf("x: %w", domain::ErrProjectWritesPending));
  });
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, 409);
  EXPECT_NE(pending->body.find(R"("reason":"workspace.project_authoring_unavailable")"),
            std::string::npos);
  // One look covers both calls, since memory_ keeps the records of each: a project-state refusal
  // is an expected answer and must not be logged as a failure.
  EXPECT_FALSE(memory_->Find("request failed"));
}

// Neither the database out of reach nor a write that lost every race is the client's doing:
// whatever the handler meant to answer, both are 503 with a text that says what to do, and
// the first is kept for the database gate.
TEST_F(EnvelopeTest, DatabaseFailuresAnswer503WhateverTheHandlerMeant) {
  // The status passed to the writer is meant, which the answer has to ignore; kept says whether
  // the error must be found under kDatabaseFailureKey afterwards.
  struct Case {
    const char* name;
    int meant;
    pluvo::Error err;
    std::string message;
    std::string retry_after;
    bool kept;
  };
  // The first two errors wrap a sentinel and differ in the status meant, 500 and 400, to show that
  // a client status does not let the text through. The third wraps nothing, so it can be
  // recognised only by its words, and it asks for a retry after 1 second in place of the default
  // 2.
  const Case cases[] = {
      {"unavailable", 500, Errorf("listing projects: %w", domain::ErrDatabaseUnavailable),
       "database unavailable", std::string(kUnavailableRetryAfter), true},
      {"unavailable behind a client error", 400,
       Errorf("reading: %w", domain::ErrDatabaseUnavailable), "database unavailable",
       std::string(kUnavailableRetryAfter), true},
      {"lost every race", 500, Errorf("creating document: database is locked"),
       std::string(kDatabaseBusyMessage), "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool kept = false;
    auto res = Call([&](Request& req, ResponseWriter& w) {
      ErrorFromStatus(req, w, c.meant, c.err);
      // Read inside the handler, because the value store belongs to the request; the captured flag
      // carries the result out to the assertions.
      kept = req.ValueAs<pluvo::Error>(kDatabaseFailureKey) != nullptr;
    });
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    // The closing quote is part of the text searched for, so a message that merely begins with the
    // expected words does not pass.
    EXPECT_NE(res->body.find("\"message\":\"" + c.message + "\""), std::string::npos) << res->body;
    EXPECT_EQ(res->get_header_value("Retry-After"), c.retry_after);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(kept, c.kept);
    EXPECT_FALSE(memory_->Find("request failed")) << "no error-level line for the world's doing";
  }
}

// A row the data layer did not find is what the request named: a 404 that logs no failure.
// Another not-found (a file of a project that exists) stays the server's.
TEST_F(EnvelopeTest, ARecordThatIsNotThereIsTheClients404) {
  // The wrapped ErrProjectNotFound turns a 500 into a 404. The second error has only the kind
  // kNotFound, which must not be enough: it stays a 500 and is logged, and the request is not
  // marked as a not-found answer.
  auto gone = Call([](Request& req, ResponseWriter& w) {
    Fail(req, w, 500, kInternalErrorMessage,
         Errorf("loading state: %w", service::projects::ErrProjectNotFound));
    EXPECT_TRUE(AnsweredNotFoundFailure(req));
  });
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, R"({"code":404,"message":"not found","data":null,"success":false})");
  // Has to come before the second call, whose failure is logged into the same memory_ and would be
  // found here.
  EXPECT_FALSE(memory_->Find("request failed"));
  auto other = Call([](Request& req, ResponseWriter& w) {
    Fail(req, w, 500, kInternalErrorMessage, pluvo::Error("manifest gone", ErrorKind::kNotFound));
    EXPECT_FALSE(AnsweredNotFoundFailure(req));
  });
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 500);
  EXPECT_TRUE(memory_->Find("request failed"));
}

// The 503 keeps the text "upstream busy", since only a 503 with "internal error" is given the
// general unavailable message. The detail of the error goes to the log and must not appear in the
// body.
TEST_F(EnvelopeTest, FailLogsTheErrorAndAnswersOnlyTheMessage) {
  auto res = Call([](Request& req, ResponseWriter& w) {
    Fail(req, w, 503, "upstream busy", Errorf("secret detail"));
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, R"({"code":503,"message":"upstream busy","data":null,"success":false})");
  std::optional<log::Record> record = memory_->Find("request failed");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, log::kError);
  EXPECT_EQ(log::MemoryHandler::AttrText(*record, "method"), "GET");
  // The logged path is the route's pattern and not /items/42, so failures of one route share a
  // path whatever item was asked for.
  EXPECT_EQ(log::MemoryHandler::AttrText(*record, "path"), "/items/:itemId");
  EXPECT_EQ(log::MemoryHandler::AttrText(*record, "status"), "503");
  EXPECT_EQ(log::MemoryHandler::AttrText(*record, "request_id"), "req-test");
  EXPECT_EQ(log::MemoryHandler::AttrText(*record, "error"), "secret detail");
}

TEST_F(EnvelopeTest, ErrorFromStatusShowsClientErrorsAndHidesServerErrors) {
  struct Case {
    int status;
    pluvo::Error err;
    int want_status;
    std::string want_message;
    std::string logged;  // empty: nothing logged
  };
  // Status 0 with no error is answered as 500, and the log gets the reason phrase because there is
  // no error text. A 404 with no error shows its reason phrase to the client. The 502 hides
  // "gateway refused" from the body but logs it, and the read-only project turns the 500 into an
  // unlogged 403.
  const std::vector<Case> cases = {
      {0, pluvo::Error(), 500, "internal error", "Internal Server Error"},
      {404, pluvo::Error(), 404, "Not Found", ""},
      {400, Errorf("invalid json body: bad"), 400, "invalid json body: bad", ""},
      {502, Errorf("gateway refused"), 502, "internal error", "gateway refused"},
      {500, Errorf("x: %w", domain::ErrLegacyProjectReadOnly), 403,
       "旧项目为只读，仅支持查看、预览和导出", ""},
  };
  for (const Case& c : cases) {
    // A fresh handler for each case: the first case logs a failure, which the second, expecting
    // none, would otherwise find. The default logger has to be set again because it still holds
    // the old handler.
    memory_ = std::make_shared<log::MemoryHandler>();
    log::SetDefault(log::Logger(memory_));
    auto res =
        Call([&](Request& req, ResponseWriter& w) { ErrorFromStatus(req, w, c.status, c.err); });
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want_status) << c.status;
    EXPECT_NE(res->body.find("\"message\":\"" + c.want_message + "\""), std::string::npos)
        << res->body;
    std::optional<log::Record> record = memory_->Find("request failed");
    EXPECT_EQ(record.has_value(), !c.logged.empty()) << c.status;
    if (record) {
      EXPECT_EQ(log::MemoryHandler::AttrText(*record, "error"), c.logged);
    }
  }
}

// The kind decides the status from inside another wrapper, and the client sees the full text of
// the chain without the kind word. An error with no kind counts as a server failure, so its text
// "boom" is hidden.
TEST_F(EnvelopeTest, GenerationErrorsMapTheirKind) {
  auto client_fault = Call([](Request& req, ResponseWriter& w) {
    GenerationError(
        req, w,
        Errorf("preparing: %w", WrapGenerationError("invalid_input", Errorf("prompt empty"))));
  });
  ASSERT_TRUE(client_fault);
  EXPECT_EQ(client_fault->status, 400);
  EXPECT_NE(client_fault->body.find(R"("message":"preparing: prompt empty")"), std::string::npos);
  auto plain =
      Call([](Request& req, ResponseWriter& w) { GenerationError(req, w, Errorf("boom")); });
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 500);
  EXPECT_NE(plain->body.find(R"("message":"internal error")"), std::string::npos);
}

TEST(GenerationErrorStatusTest, MapsEveryKind) {
  // The word "strange" stands for a kind the mapping does not know, which falls back to 500 like
  // "internal".
  const std::vector<std::pair<std::string, int>> cases = {
      {"invalid_input", 400}, {"denied", 403},   {"not_found", 404},
      {"timeout", 408},       {"conflict", 409}, {"upstream", 502},
      {"unavailable", 503},   {"internal", 500}, {"strange", 500}};
  for (const auto& [kind, status] : cases) {
    EXPECT_EQ(GenerationErrorStatus(WrapGenerationError(kind, Errorf("x"))), status) << kind;
  }
  // No error at all maps to 200, while an error that was never given a kind maps to 500.
  EXPECT_EQ(GenerationErrorStatus(pluvo::Error()), 200);
  EXPECT_EQ(GenerationErrorStatus(Errorf("plain")), 500);
  // The outermost kind decides.
  pluvo::Error inner = WrapGenerationError("not_found", Errorf("gone"));
  // The chain holds both conflict and not_found; the outer one gives 409, where the inner one
  // alone would give 404.
  EXPECT_EQ(GenerationErrorStatus(WrapGenerationError("conflict", Errorf("w: %w", inner))), 409);
  // Wrapping no error gives no error, so a result can be wrapped without a check first. A real
  // cause keeps its identity and its exact text, with no kind word added.
  PLUVO_EXPECT_OK(WrapGenerationError("timeout", pluvo::Error()));
  pluvo::Error cause = Errorf("cause");
  EXPECT_TRUE(Is(WrapGenerationError("timeout", cause), cause));
  EXPECT_EQ(WrapGenerationError("timeout", cause).Message(), "cause");
}

// Status 0 is treated like 500 and hides the text. Below 500 the error's own text is shown, or the
// status's reason phrase when there is no error.
TEST(PublicErrorMessageTest, HidesServerErrors) {
  EXPECT_EQ(PublicErrorMessage(0, Errorf("x")), "internal error");
  EXPECT_EQ(PublicErrorMessage(503, Errorf("x")), "internal error");
  EXPECT_EQ(PublicErrorMessage(400, Errorf("bad input")), "bad input");
  EXPECT_EQ(PublicErrorMessage(404, pluvo::Error()), "Not Found");
}

TEST(ContentDispositionTest, FormatsTheFileNameParameter) {
  struct Case {
    std::string disposition, filename, want;
  };
  // A blank disposition becomes inline, and an empty name adds no parameter. A space calls for
  // quotes, inside which quotes and backslashes are escaped. A name outside ASCII takes the
  // filename* form with its UTF-8 bytes percent-encoded: 分 is the bytes E5 88 86 and becomes
  // %E5%88%86. There *, ', % and the space are encoded as well.
  const std::vector<Case> cases = {
      {" ", "a.png", "inline; filename=a.png"},
      {"attachment", "", "attachment"},
      {"attachment", "分镜.png", "attachment; filename*=utf-8''%E5%88%86%E9%95%9C.png"},
      {"attachment", "my file.png", "attachment; filename=\"my file.png\""},
      {"inline", "say \"hi\"\\.txt", "inline; filename=\"say \\\"hi\\\"\\\\.txt\""},
      {"attachment", "a*b'c%d 分", "attachment; filename*=utf-8''a%2Ab%27c%25d%20%E5%88%86"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentDispositionWithFilename(c.disposition, c.filename), c.want) << c.filename;
  }
}

TEST_F(EnvelopeTest, NoStoreHeadersReplaceEarlierValues) {
  auto res = Call([](Request& req, ResponseWriter& w) {
    // An earlier value that the helper must replace and not add to; the count of 1 below fails if
    // both are sent. The call to OK afterwards must leave the headers as they are.
    w.Header().Set("Cache-Control", "max-age=60");
    WriteNoStoreHeaders(w);
    OK(req, w);
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value_count("Cache-Control"), 1u);
  EXPECT_EQ(res->get_header_value("Cache-Control"),
            "no-store, no-cache, max-age=0, must-revalidate");
  EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
  EXPECT_EQ(res->get_header_value("Expires"), "0");
}

}  // namespace
}  // namespace pluvo::http::response
