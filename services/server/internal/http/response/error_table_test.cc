/*
 * Checks that an error table picks the right rule and that its answer reaches the client whole.
 * One shared table has a rule for each way of matching and answering; each case sends an error
 * through it on a real local server and compares status, body, Retry-After and the logged failure.
 * Status is then asked for the same error, since it reads the table alone and can differ from what
 * was sent. The last test covers matching by message text, which needs no server.
 */
#include "services/server/internal/http/response/error_table.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/log.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::response {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Sentinels match by identity, so the table and the cases must use these same objects; another
// error with the text "missing" is not meant to match.
const pluvo::Error kErrMissing = Sentinel("missing");
const pluvo::Error kErrBusy = Sentinel("busy");
const pluvo::Error kErrLocked = Sentinel("locked");

// Both busy and locked on purpose: the earlier rule has to win.
const pluvo::Error kErrBusyAndLocked = Join(kErrLocked, kErrBusy);

// Built on the first call, from inside a test, when the namespace-scope errors it copies have been
// initialised. The order of the rules is part of the test: busy stands before locked, so the error
// that joins both is answered 503 and not 409.
const ErrorTable& Table() {
  static const ErrorTable table(
      {
          {kErrMissing, {.status = 404}},
          {kErrBusy,
           {.status = 503,
            .message = "try again soon",
            .headers = {{"Retry-After", "1"}},
            .quiet = true}},
          {{kErrLocked, domain::ErrAssetLibraryReadOnly}, {.status = 409, .message = "locked"}},
          {[](const pluvo::Error& err) { return err.Message().find("upstream") == 0; },
           {.status = 502}},
          {[](const pluvo::Error& err) { return err.Message() == "refused"; },
           {.status = 403, .reason = "thing.refused"}},
          {[](const pluvo::Error& err) { return err.Message() == "closed"; },
           {.status = 503, .message = "closed for good", .standing = true}},
          {[](const pluvo::Error& err) { return err.Message() == "computed"; },
           {.status = 418,
            .write =
                [](Request& req, ResponseWriter& w, const pluvo::Error&) {
                  // The parameter comes from the path /items/42, so the expected message is
                  // "computed from 42"; it shows that a write function gets the live request.
                  Error(req, w, 418, "computed from " + req.Param("itemId"));
                }}},
      },
      {.status = 500, .message = "thing failed"});
  return table;
}

TEST(ErrorTableTest, AnswersTheFirstMatchingRuleOrTheFallback) {
  struct Case {
    std::string name;
    pluvo::Error err;
    int status;
    std::string body;
    std::string retry_after;
    std::string logged;  // the error text logged as "request failed"; empty: nothing
    int found = 0;       // what Status says when Fail answers otherwise; 0: status
  };
  // In the last case no rule matches, so the fallback's 500 goes to Fail, which recognises the
  // read-only project and sends 403. Status knows only the table and still says 500, which is why
  // that case sets found.
  const std::vector<Case> cases = {
      {"a wrapped sentinel answers with the error's own text", Errorf("loading x: %w", kErrMissing),
       404, R"({"code":404,"message":"loading x: missing","data":null,"success":false})"},
      {"the earlier rule wins over a later one that also matches", kErrBusyAndLocked, 503,
       R"({"code":503,"message":"try again soon","data":null,"success":false})", "1"},
      {"any sentinel of a rule matches, with the rule's message", Errorf("w: %w", kErrLocked), 409,
       R"({"code":409,"message":"locked","data":null,"success":false})"},
      {"a 5xx without a message hides the error's text and logs it",
       Errorf("upstream said: secret"), 502,
       R"({"code":502,"message":"internal error","data":null,"success":false})", "",
       "upstream said: secret"},
      {"a reason is answered with the rule", pluvo::Error("refused"), 403,
       R"({"code":403,"message":"refused","reason":"thing.refused","data":null,"success":false})"},
      {"a refusal that stands answers its text, unlogged and without Retry-After",
       pluvo::Error("closed"), 503,
       R"({"code":503,"message":"closed for good","data":null,"success":false})"},
      {"a write function computes its own answer", pluvo::Error("computed"), 418,
       R"({"code":418,"message":"computed from 42","data":null,"success":false})"},
      {"what no rule matches answers the fallback, logged", pluvo::Error("disk on fire"), 500,
       R"({"code":500,"message":"thing failed","data":null,"success":false})", "", "disk on fire"},
      {"the fallback's Fail answers a read-only project with its own answer",
       Errorf("saving: %w", domain::ErrLegacyProjectReadOnly), 403,
       R"({"code":403,"message":"旧项目为只读，仅支持查看、预览和导出",)"
       R"("reason":"workspace.project_read_only","data":null,"success":false})",
       "", "", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handler for each case, so a failure logged by one case cannot be found by the next.
    auto memory = std::make_shared<log::MemoryHandler>();
    log::Logger previous = log::Default();
    log::SetDefault(log::Logger(memory));
    httpserver::Router router;
    router.Get("/items/:itemId",
               [&](Request& req, ResponseWriter& w) { Table().Answer(req, w, c.err); });
    httpserver::testing::TestServer server(router.AsHandler());
    httplib::Client client("127.0.0.1", server.port());
    httplib::Result res = client.Get("/items/42");
    // Put back before the first ASSERT, which returns from the test when it fails and would leave
    // the memory handler installed.
    log::SetDefault(previous);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    // The client gives an empty string for a header that was not sent, so an empty retry_after
    // checks that there is none, as for the 503 of the standing refusal.
    EXPECT_EQ(res->get_header_value("Retry-After"), c.retry_after);
    std::optional<log::Record> record = memory->Find("request failed");
    EXPECT_EQ(record.has_value(), !c.logged.empty());
    if (record) {
      EXPECT_EQ(log::MemoryHandler::AttrText(*record, "error"), c.logged);
    }
    EXPECT_EQ(Table().Status(c.err), c.found != 0 ? c.found : c.status);
  }
}

// A whole message anywhere in the chain matches; a part of one, or a message only the
// wrapper's text contains, does not.
TEST(ErrorTableTest, ChainHasMessageLooksForWholeMessagesAlongTheCauses) {
  const pluvo::Error cause("package refused");
  // The wrapper's whole text is "installing: package refused" and its cause's is "package
  // refused". Those two match; "installing" is only the start of the wrapper's text and belongs to
  // no error of its own.
  const pluvo::Error wrapped = Errorf("installing: %w", cause);
  EXPECT_TRUE(ChainHasMessage(wrapped, "package refused"));
  EXPECT_TRUE(ChainHasMessage(wrapped, "installing: package refused"));
  EXPECT_FALSE(ChainHasMessage(wrapped, "package"));
  EXPECT_FALSE(ChainHasMessage(wrapped, "installing"));
  // No error has no message, so even the empty text must not match it.
  EXPECT_FALSE(ChainHasMessage(pluvo::Error(), ""));
}

}  // namespace
}  // namespace pluvo::http::response
