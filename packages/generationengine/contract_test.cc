/*
 * Checks the contract between host and providers: how a request becomes text messages, which
 * progress reports reach a sink, how errors turn into failure records, and how the records look as
 * JSON. Contexts carry the sink and the cancellation, so the progress tests build them step by
 * step from a plain Context. Error tests wrap their errors with Errorf first, because callers meet
 * them wrapped. Expected texts are exact, including the Chinese headings in the user turn.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/failures.h"
#include "packages/generationengine/progress.h"
#include "packages/generationengine/records.h"
#include "packages/generationengine/text_messages.h"

namespace pluvo::generationengine {
namespace {

// Each part is trimmed first, and a blank part adds nothing, so an all-blank request gives no
// messages. The instruction becomes a system message; context and prompt share one user message.
// Headings appear only when there is context: a lone prompt \" hi \" is sent as plain \"hi\".
TEST(TextMessagesTest, InstructionThenTurn) {
  struct Case {
    const char* name;
    Request request;
    std::vector<TextMessage> want;
  };
  const std::vector<Case> cases = {
      {"all blank", {.prompt = " ", .system_instruction = "\n", .context = "\t"}, {}},
      {"instruction only", {.system_instruction = " be brief "}, {{"system", "be brief"}}},
      {"prompt only", {.prompt = " hi "}, {{"user", "hi"}}},
      {"context and prompt",
       {.prompt = "write", .system_instruction = "s", .context = " ctx "},
       {{"system", "s"}, {"user", "# 上下文\n\nctx\n\n# 用户任务\n\nwrite"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextMessages(c.request), c.want);
  }
  EXPECT_EQ(TextTurnText("  ctx  ", ""), "# 上下文\n\nctx");
  EXPECT_EQ(TextTurnText("", " p "), "p");
}

// Builds a report whose asset count is set apart from completed, so that a case can make the two
// disagree. The content depends on the arguments alone, which lets a second call with the same
// arguments serve as the expected value.
ProgressUpdate Update(int assets, int64_t completed, int64_t total) {
  ProgressUpdate update{
      .response = {.id = "res", .model = "m"}, .completed = completed, .total = total};
  for (int i = 0; i < assets; ++i) {
    update.response.assets.push_back(
        {.kind = "image",
         .url = "https://x/" + std::to_string(i),
         .metadata = {{"seed", json::Value(nlohmann::ordered_json({{"n", i}}))}}});
  }
  return update;
}

TEST(ReportProgressTest, ChecksAndHandsOverACopy) {
  std::vector<ProgressUpdate> seen;
  // The sink writes to seen by reference, so seen must outlive every report made through ctx.
  Context ctx = WithProgressSink(Context(), [&](const Context&, const ProgressUpdate& update) {
    seen.push_back(update);
    return Error();
  });
  PLUVO_ASSERT_OK(ReportProgress(ctx, Update(2, 2, 4)));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Update(2, 2, 4));

  struct Case {
    const char* name;
    ProgressUpdate update;
  };
  ProgressUpdate no_id = Update(1, 1, 1);
  no_id.response.id = "";
  ProgressUpdate no_model = Update(1, 1, 1);
  no_model.response.model = "";
  // Each row breaks one rule of an otherwise valid report: completed must be at least 1, equal the
  // number of assets and not exceed total, total may not pass 1024, and the response needs an id
  // and a model. Update(2, 1, 2) fails because it carries two assets but claims one completed.
  const std::vector<Case> cases = {
      {"total below completed", Update(3, 3, 2)},
      {"total over 1024", Update(1, 1, 1025)},
      {"completed not the asset count", Update(2, 1, 2)},
      {"nothing completed", Update(0, 0, 1)},
      {"no id", no_id},
      {"no model", no_model},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReportProgress(ctx, c.update).Message(), "invalid synchronous generation progress");
  }
  // Still one entry, so none of the refused reports reached the sink.
  EXPECT_EQ(seen.size(), 1u);

  // The counts are valid here; the report fails because JSON has no form for NaN. This has its own
  // message, apart from the one for bad counts.
  ProgressUpdate unencodable = Update(1, 1, 1);
  unencodable.response.metadata["x"] = json::Value(nlohmann::ordered_json(std::nan("")));
  EXPECT_EQ(ReportProgress(ctx, unencodable).Message(),
            "generation progress is invalid or too large");
}

TEST(ReportProgressTest, WithoutSinkOrAfterCancel) {
  PLUVO_EXPECT_OK(ReportProgress(Context(), Update(3, 3, 2)));  // no sink: nothing checked
  Context sinked = WithProgressSink(
      Context(), [](const Context&, const ProgressUpdate&) { return Error("sink full"); });
  EXPECT_EQ(ReportProgress(sinked, Update(1, 1, 1)).Message(), "sink full");
  // The same report that returned the sink's own error now returns the cancellation, so a
  // cancelled context takes precedence over what the sink would answer.
  auto [ctx, cancel] = WithCancel(sinked);
  cancel();
  EXPECT_TRUE(Is(ReportProgress(ctx, Update(1, 1, 1)), ErrCanceled()));
}

// Fixes the order in which causes are recognised and the defaults that fill blank fields. An error
// outside the known causes gives an empty record and false, which leaves the wording to the
// caller.
TEST(FailureFromErrorTest, Table) {
  auto [deadline_ctx, cancel_deadline] = WithTimeout(Context(), std::chrono::nanoseconds(1));
  // Waiting until the 1 ns deadline has passed makes sure Err() holds the deadline error when it
  // is wrapped on the next line.
  deadline_ctx.Wait();
  const Error deadline = Errorf("calling vendor: %w", deadline_ctx.Err());
  const Error http_blank = ToError(
      HTTPError{.provider = "Vendor", .status_code = 502, .message = "  ", .retryable = true});
  const Error http_full = ToError(HTTPError{.provider = "Vendor",
                                            .status_code = 429,
                                            .body = " slow down ",
                                            .code = " quota ",
                                            .reason = "rate_limited",
                                            .message = "Too many requests."});
  const Error pub = ToError(PublicError{.code = "nsfw", .message = "内容不合规"});
  struct Case {
    const char* name;
    Error err;
    ProviderFailure want;
    bool recognised;
  };
  // The second row holds both a public and an HTTP error, and the public one wins, leaving
  // provider and detail empty. In the HTTP rows a blank message gets the stock sentence, a missing
  // body is replaced by the error text, and \" quota \" is trimmed to \"quota\".
  const std::vector<Case> cases = {
      {"none", Error(), {}, false},
      {"public error deep in the chain",
       Errorf("a: %w", Errorf("b: %w", Errorf("c: %w: %w", pub, http_full))),
       {.code = "nsfw", .reason = "provider_error", .message = "内容不合规"},
       true},
      {"http error with blank message and no body",
       Errorf("wrapped: %w", http_blank),
       {.provider = "Vendor",
        .code = "provider_http_error",
        .reason = "provider_error",
        .message = "Provider request failed.",
        .detail = "Vendor request failed with status 502",
        .retryable = true},
       true},
      {"http error with its own words",
       http_full,
       {.provider = "Vendor",
        .code = "quota",
        .reason = "rate_limited",
        .message = "Too many requests.",
        .detail = "slow down"},
       true},
      {"deadline",
       deadline,
       {.code = "timeout",
        .reason = "timeout",
        .message = "Provider request timed out.",
        .detail = "calling vendor: context deadline exceeded",
        .retryable = true},
       true},
      {"missing key",
       Errorf("%w: %w", ErrNotSubmitted(), ErrAPIKeyRequired()),
       {.code = "authentication",
        .reason = "authentication",
        .message = "Provider API key is not configured.",
        .detail = "generation was not submitted: generation provider API key is required"},
       true},
      {"plain cancellation", Errorf("x: %w", ErrCanceled()), {}, false},
      {"anything else", Error("boom"), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [failure, recognised] = FailureFromError(c.err);
    EXPECT_EQ(recognised, c.recognised);
    EXPECT_EQ(failure, c.want);
  }
}

// An HTTP error without a provider name uses a generic one, and the body is appended only when
// present. Wrapping a PublicError changes the message but not the record found inside it.
TEST(FailureRecordsTest, TextsAndLookup) {
  EXPECT_EQ(HTTPError{.status_code = 500}.Error(),
            "generation provider request failed with status 500");
  EXPECT_EQ((HTTPError{.provider = "V", .status_code = 400, .body = "bad"}.Error()),
            "V request failed with status 400: bad");
  const PublicError pub{.code = "c", .message = "shown", .reason = "policy_violation"};
  Error err = Errorf("outer: %w", ToError(pub));
  EXPECT_EQ(err.Message(), "outer: shown");
  EXPECT_EQ(PublicFailure(err), pub);
  EXPECT_EQ(PublicFailure(Error("plain")), std::nullopt);
  EXPECT_EQ(PublicFailure(Error()), std::nullopt);
}

// Request keys are capitalised while TaskRef keys are camel case, so the two styles must not be
// unified. A false watermark is written, and empty collections appear as [] or {} and not as null.
TEST(ContractJsonTest, KeysAndRawState) {
  Request request{.kind = "image", .route_id = "r", .watermark = false};
  Result<std::string> wire = json::MarshalChecked(request);
  PLUVO_ASSERT_OK(wire);
  EXPECT_EQ(*wire,
            R"({"Kind":"image","RouteID":"r","FamilyID":"","VersionID":"","Provider":"",)"
            R"("ProjectID":"","ProjectName":"","ProviderSessionID":"","Model":"","Prompt":"",)"
            R"("SystemInstruction":"","Context":"","ReferenceURLs":[],"OutputFormat":"",)"
            R"("ResponseFormat":"","Watermark":false,"Params":{},"ParamsResolved":false,)"
            R"("Options":{}})");

  // The raw state is embedded as JSON, not as a quoted string, and survives decoding unchanged.
  TaskRef ref{.plugin_id = "p",
              .kind = "video",
              .state_version = 2,
              .state = json::Raw(R"({"cursor":[1,2]})")};
  EXPECT_THAT(json::MarshalChecked(ref),
              testsupport::IsOkAndHolds(std::string(
                  R"({"pluginId":"p","routeId":"","provider":"","adapter":"","model":"",)"
                  R"("kind":"video","stateVersion":2,"state":{"cursor":[1,2]}})")));
  TaskRef back;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(*json::MarshalChecked(ref), &back));
  EXPECT_EQ(back, ref);
  // A handle with no state writes null in its place.
  EXPECT_THAT(json::MarshalChecked(TaskHandle{.id = "t"}),
              testsupport::IsOkAndHolds(std::string(R"({"ID":"t","State":null})")));
}

// Is must find the sentinel inside the wrapped error without mistaking it for another one, while
// the message keeps the sentinel's text as its prefix.
TEST(ContractErrorsTest, SentinelsKeepTheirIdentityAndText) {
  Error err = Errorf("%w: plugin configuration unavailable", ErrNotSubmitted());
  EXPECT_TRUE(Is(err, ErrNotSubmitted()));
  EXPECT_FALSE(Is(err, ErrRemoteCancellationUnsupported()));
  EXPECT_EQ(err.Message(), "generation was not submitted: plugin configuration unavailable");
  EXPECT_EQ(ErrRemoteCancellationUnsupported().Message(), "remote cancellation is unsupported");
  EXPECT_EQ(ErrProjectBindingNoAccount().Message(), "project binding has no account identity");
}

}  // namespace
}  // namespace pluvo::generationengine
