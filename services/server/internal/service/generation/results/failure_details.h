// How an error from a provider, the plug-in runtime or the server becomes the failed turn a
// user sees: a Chinese message from a fixed table (a provider's own words are never shown,
// except those of a public error), the technical detail, a code, a type and whether a retry
// may help.
//
//   GenerationMessageResponse turn = FailedResponse(task.id, err);
//   FailureDetails d = FailureDetailsFromError(err);   // for an attempt record
#pragma once

#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "services/server/internal/domain/generationrecords/message_records.h"

namespace pluvo::service::generation::results {

// The provider name of the retired subscription image route.
inline constexpr std::string_view kRetiredSubscriptionProvider = "codex-subscription";

struct FailureDetails {
  std::string code;
  std::string type;
  std::string message;  // for the user
  std::string detail;   // the technical error text
  bool retryable = false;

  bool operator==(const FailureDetails&) const = default;
};

[[nodiscard]] FailureDetails FailureDetailsFromError(const Error& err);

// The trimmed detail, else the trimmed message, else "生成请求失败。".
[[nodiscard]] std::string SafeFailureError(const FailureDetails& details);

// A failed assistant turn with the task id (or a new "generation" id), an empty asset list
// and the details of err.
[[nodiscard]] domain::generationrecords::GenerationMessageResponse FailedResponse(
    std::string_view task_id, const Error& err);

}  // namespace pluvo::service::generation::results
