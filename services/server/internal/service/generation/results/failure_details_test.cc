/*
 * Checks the mapping from errors to failure details and on to failed turns. One table feeds
 * public, provider, time-out and plain errors through FailureDetailsFromError, the next test calls
 * SafeFailureError with hand-made details, and the last runs FailedResponse end to end. The
 * expected Chinese texts are written out in full instead of taken from the constants, so a changed
 * wording fails here.
 */
#include "services/server/internal/service/generation/results/failure_details.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/failures.h"

namespace pluvo::service::generation::results {
namespace failure_details_test {

namespace g = generationengine;

TEST(FailureDetailsTest, FromErrors) {
  struct Case {
    const char* name;
    Error err;
    // Fields a case leaves out keep their defaults and are checked too: an empty string, or false
    // for retryable.
    FailureDetails want;
  };
  // The public error must be found behind a wrap. The rate-limited one has its code and body
  // trimmed (" too_many " to "too_many") and shows the fixed text instead of "Slow down please".
  // Without a body, the detail becomes a sentence with the status. The retired route carries the
  // reason rate_limited, which remains the type although the message speaks of the route. The last
  // two time-outs are plain text and have only their words to go by.
  const Case cases[] = {
      {"no error", Error(), {.message = "生成请求失败。"}},
      {"public error through a wrap",
       Errorf("running plugin: %w",
              g::ToError(g::PublicError{
                  .code = "quota_exhausted", .message = "额度已用完", .reason = "billing"})),
       {.code = "quota_exhausted", .type = "billing", .message = "额度已用完"}},
      {"rate limited with a body",
       g::ToError(g::HTTPError{.provider = "Vendor",
                               .status_code = 429,
                               .body = " slow down ",
                               .code = " too_many ",
                               .reason = "rate_limited",
                               .message = "Slow down please",
                               .retryable = true}),
       {.code = "too_many",
        .type = "rate_limited",
        .message = "供应商请求频率受限，请稍后重试。",
        .detail = "slow down",
        .retryable = true}},
      {"provider error without a body",
       g::ToError(g::HTTPError{.provider = "Vendor", .status_code = 500}),
       {.code = "provider_http_error",
        .type = "provider_error",
        .message = "供应商返回错误，请稍后重试或调整请求。",
        .detail = "Vendor request failed with status 500"}},
      {"policy",
       g::ToError(g::HTTPError{.status_code = 400, .reason = "policy_violation"}),
       {.code = "provider_http_error",
        .type = "policy_violation",
        .message = "生成结果触发供应商内容安全策略，未返回可用结果。",
        .detail = "generation provider request failed with status 400"}},
      {"invalid parameter",
       g::ToError(g::HTTPError{.status_code = 422, .body = "size", .reason = "invalid_parameter"}),
       {.code = "provider_http_error",
        .type = "invalid_parameter",
        .message = "请求参数无效，请调整参数后重试。",
        .detail = "size"}},
      {"retired subscription route",
       g::ToError(g::HTTPError{.provider = "codex-subscription",
                               .status_code = 410,
                               .body = "gone",
                               .reason = "rate_limited"}),
       {.code = "provider_http_error",
        .type = "rate_limited",
        .message = "订阅图片通道已下线；历史成果保留，请明确选择其他生图通道。",
        .detail = "gone"}},
      {"exceeded deadline",
       Errorf("calling plugin: %w", ErrDeadlineExceeded()),
       {.code = "timeout",
        .type = "timeout",
        .message = "模型服务响应超时，任务可能仍在处理中，请稍后再检查。",
        .detail = "calling plugin: context deadline exceeded",
        .retryable = true}},
      {"missing key",
       Errorf("route r: %w", g::ErrAPIKeyRequired()),
       {.code = "authentication",
        .type = "authentication",
        .message = "供应商密钥未配置或无效，请检查供应商配置。",
        .detail = "route r: " + g::ErrAPIKeyRequired().Message()}},
      {"text that reads as a time-out",
       Error("upstream said: Request Timed Out"),
       {.code = "timeout",
        .type = "timeout",
        .message = "模型服务响应超时，任务可能仍在处理中，请稍后再检查。",
        .detail = "upstream said: Request Timed Out",
        .retryable = true}},
      {"chinese time-out",
       Error("服务超时"),
       {.code = "timeout",
        .type = "timeout",
        .message = "模型服务响应超时，任务可能仍在处理中，请稍后再检查。",
        .detail = "服务超时",
        .retryable = true}},
      {"anything else",
       Error("plugin crashed"),
       {.message = "生成请求失败。", .detail = "plugin crashed"}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure report, since all cases share the checks below.
    SCOPED_TRACE(c.name);
    FailureDetails got = FailureDetailsFromError(c.err);
    // Fields are compared one at a time, so a mismatch names its field and the others are still
    // checked.
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.type, c.want.type);
    EXPECT_EQ(got.message, c.want.message);
    EXPECT_EQ(got.detail, c.want.detail);
    EXPECT_EQ(got.retryable, c.want.retryable);
  }
}

TEST(FailureDetailsTest, SafeFailureErrorPrefersDetailThenMessage) {
  EXPECT_EQ(SafeFailureError({.message = "m", .detail = " d "}), "d");
  // A detail of two spaces is empty once trimmed, so the message is used, itself trimmed.
  EXPECT_EQ(SafeFailureError({.message = " m ", .detail = "  "}), "m");
  // With both fields empty the generic text remains, so the result is not blank.
  EXPECT_EQ(SafeFailureError({}), "生成请求失败。");
}

TEST(FailureDetailsTest, FailedResponseTurns) {
  // The public code and reason must land in error_code and error_type.
  domain::generationrecords::GenerationMessageResponse pub = FailedResponse(
      "task-1", g::ToError(g::PublicError{.code = "c", .message = "请稍后再试", .reason = "r"}));
  EXPECT_EQ(pub.id, "task-1");
  EXPECT_EQ(pub.role, "assistant");
  EXPECT_EQ(pub.status, "failed");
  EXPECT_EQ(pub.message, "请稍后再试");
  EXPECT_EQ(pub.error, "请稍后再试");  // a public error has no detail of its own
  EXPECT_EQ(pub.error_code, "c");
  EXPECT_EQ(pub.error_type, "r");
  // The details of a public error leave the retry flag at its default.
  EXPECT_FALSE(pub.retryable);
  EXPECT_TRUE(pub.assets.empty());
  EXPECT_EQ(pub.text, "");

  // An empty task id calls for a generated one, so only its "generation-" prefix is checked.
  domain::generationrecords::GenerationMessageResponse plain =
      FailedResponse("", Error("disk full"));
  EXPECT_TRUE(strings::HasPrefix(plain.id, "generation-")) << plain.id;
  // A plain error splits in two: the user message is the generic text, while the error field holds
  // "disk full".
  EXPECT_EQ(plain.message, "生成请求失败。");
  EXPECT_EQ(plain.error, "disk full");
}

}  // namespace failure_details_test
}  // namespace pluvo::service::generation::results
