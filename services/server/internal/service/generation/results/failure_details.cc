/*
 * Turns an error into FailureDetails and then into a failed assistant turn.
 * FailureDetailsFromError tries the most specific reading first: a public error, a recognised
 * provider failure, a time-out, then a generic failure. FailedResponse builds on it and takes its
 * error text from SafeFailureError. Nothing here keeps state between calls.
 */
#include "services/server/internal/service/generation/results/failure_details.h"

#include <optional>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/strings.h"
#include "packages/generationengine/failures.h"
#include "services/server/internal/platform/id/id.h"

namespace pluvo::service::generation::results {
namespace {

constexpr std::string_view kGenericFailure = "生成请求失败。";
constexpr std::string_view kTimeoutMessage = "模型服务响应超时，任务可能仍在处理中，请稍后再检查。";

// The text check catches time-outs that are not the deadline error itself. Lower-casing makes
// "Request Timed Out" match "timed out"; "timeout" and "timed out" are both listed because neither
// contains the other.
bool IsGenerationTimeoutError(const Error& err) {
  if (Is(err, ErrDeadlineExceeded())) return true;
  std::string text = strings::ToLowerASCII(strings::TrimSpace(err.Message()));
  for (std::string_view word : {"deadline exceeded", "timeout", "timed out", "超时"}) {
    if (strings::Contains(text, word)) return true;
  }
  return false;
}

std::string RecognisedFailureMessage(const generationengine::ProviderFailure& failure) {
  namespace g = generationengine;
  // Checked before the reason, so even a rate-limited failure from this provider tells the user to
  // pick another route.
  if (failure.provider == kRetiredSubscriptionProvider) {
    return "订阅图片通道已下线；历史成果保留，请明确选择其他生图通道。";
  }
  if (failure.reason == g::kReasonTimeout) return std::string(kTimeoutMessage);
  if (failure.reason == g::kReasonRateLimited) return "供应商请求频率受限，请稍后重试。";
  if (failure.reason == g::kReasonAuthentication) {
    return "供应商密钥未配置或无效，请检查供应商配置。";
  }
  if (failure.reason == g::kReasonPolicyViolation) {
    return "生成结果触发供应商内容安全策略，未返回可用结果。";
  }
  if (failure.reason == g::kReasonInvalidParameter) return "请求参数无效，请调整参数后重试。";
  return "供应商返回错误，请稍后重试或调整请求。";
}

}  // namespace

FailureDetails FailureDetailsFromError(const Error& err) {
  if (!err) return {.message = std::string(kGenericFailure)};
  // A public error brings its own message; detail stays empty and retryable false.
  if (std::optional<generationengine::PublicError> pub = generationengine::PublicFailure(err)) {
    return {.code = pub->code, .type = pub->reason, .message = pub->message};
  }
  auto [failure, recognised] = generationengine::FailureFromError(err);
  if (recognised) {
    std::string detail = strings::TrimSpaceCopy(failure.detail);
    // A blank provider detail falls back to the full error text.
    if (detail.empty()) detail = strings::TrimSpaceCopy(err.Message());
    return {.code = strings::TrimSpaceCopy(failure.code),
            .type = failure.reason,
            .message = RecognisedFailureMessage(failure),
            .detail = std::move(detail),
            .retryable = failure.retryable};
  }
  // Reached only by unrecognised errors, so a provider failure whose text mentions a timeout keeps
  // its own reason and retry flag.
  if (IsGenerationTimeoutError(err)) {
    return {.code = "timeout",
            .type = "timeout",
            .message = std::string(kTimeoutMessage),
            .detail = err.Message(),
            .retryable = true};
  }
  return {.message = std::string(kGenericFailure), .detail = err.Message()};
}

std::string SafeFailureError(const FailureDetails& details) {
  std::string detail = strings::TrimSpaceCopy(details.detail);
  // Trimming comes first, so a detail of spaces alone cannot hide a usable message.
  if (!detail.empty()) return detail;
  std::string message = strings::TrimSpaceCopy(details.message);
  if (!message.empty()) return message;
  return std::string(kGenericFailure);
}

domain::generationrecords::GenerationMessageResponse FailedResponse(std::string_view task_id,
                                                                    const Error& err) {
  FailureDetails details = FailureDetailsFromError(err);
  domain::generationrecords::GenerationMessageResponse turn;
  turn.id = task_id.empty() ? platform::id::MustRandomID("generation") : std::string(task_id);
  turn.role = "assistant";
  turn.status = "failed";
  turn.message = details.message;
  // With an empty detail this repeats the user message, as for a public error.
  turn.error = SafeFailureError(details);
  turn.error_code = details.code;
  turn.error_type = details.type;
  turn.retryable = details.retryable;
  return turn;
}

}  // namespace pluvo::service::generation::results
