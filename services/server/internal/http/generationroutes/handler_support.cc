/*
 * Turns failures of the generation routes into HTTP answers and reads non-negative numbers from
 * query text. Each answering function writes one complete response, so a handler returns right
 * after calling it. The deletion mapping tries its own table first and falls back to the shared
 * classification.
 */
#include "services/server/internal/http/generationroutes/handler_support.h"

#include <charconv>
#include <string>

#include "packages/base/strings.h"
#include "services/server/internal/http/generationroutes/generation_tasks.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"
#include "services/server/internal/http/response/generation_error.h"
#include "services/server/internal/service/generation/tasks/service.h"

namespace pluvo::http::generationroutes::internal {

void AnswerClassified(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err) {
  response::GenerationError(req, w, err);
}

void AnswerInternal(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err) {
  // Another write of the task came first: the caller reads it again.
  if (Is(err, service::generation::tasks::ErrTaskChangedDuringPreparation())) {
    return response::Error(req, w, 409, err.Message());
  }
  response::Fail(req, w, 500, response::kInternalErrorMessage, err);
}

void AnswerDeletion(httpserver::Request& req, httpserver::ResponseWriter& w, const Error& err) {
  // Built on the first call and shared by later ones.
  static const response::ErrorTable table({
      {service::generation::tasks::ErrTaskStillActive(),
       {.status = 409, .message = std::string(kActiveTaskDeleteMessage)}},
      {service::generation::tasks::ErrTaskChangedDuringPreparation(), {.status = 409}},
  });
  if (table.Matches(err)) return table.Answer(req, w, err);
  // Work still in flight is the caller's to wait for, with its own words.
  response::GenerationError(req, w, err);
}

// Does not trim: "" gives 0 and "+7" gives 7, while "+", "-1", "12a" and " 7" give nothing.
std::optional<int64_t> ParseNonNegative(std::string_view text) {
  if (text.empty()) return 0;
  // A leading plus sign is a decimal integer too.
  if (text.front() == '+') text.remove_prefix(1);
  // A lone sign is not a blank value, so it must not become 0.
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so the end is checked too;
  // 9223372036854775808 fails through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::optional<int64_t> NonNegativeIntQuery(httpserver::Request& req, httpserver::ResponseWriter& w,
                                           std::string_view name) {
  std::optional<int64_t> value = ParseNonNegative(strings::TrimSpace(req.Query(name)));
  if (!value) {
    // The answer is already written when nothing is returned, so the caller must just return.
    response::Error(req, w, 400, std::string(name) + " must be a non-negative number");
  }
  return value;
}

}  // namespace pluvo::http::generationroutes::internal
