/*
 * Turns a failure into the answer its feature's rules give it. Answer lets the shared disk-full
 * and stopping checks go first, then takes the first matching rule or the fallback from Find, sets
 * its headers and hands over to a single writer. Find returns a reference into the table, so
 * Matches can recognise the fallback by its address.
 */
#include "services/server/internal/http/response/error_table.h"

#include "services/server/internal/http/response/envelope.h"

namespace pluvo::http::response {

bool ChainHasMessage(const pluvo::Error& err, std::string_view text) {
  if (!err) return false;
  if (err.Message() == text) return true;
  for (const pluvo::Error& cause : err.Causes()) {
    if (ChainHasMessage(cause, text)) return true;
  }
  return false;
}

bool ErrorMatch::operator()(const pluvo::Error& err) const {
  for (const pluvo::Error& sentinel : sentinels_) {
    if (Is(err, sentinel)) return true;
  }
  // A match built from sentinels has no predicate, and calling an empty std::function throws.
  return test_ && test_(err);
}

ErrorTable::ErrorTable(std::vector<ErrorRule> rules, ErrorAnswer fallback)
    : rules_(std::move(rules)), fallback_(std::move(fallback)) {}

const ErrorAnswer& ErrorTable::Find(const pluvo::Error& err) const {
  for (const ErrorRule& rule : rules_) {
    if (rule.when(err)) return rule.answer;
  }
  return fallback_;
}

void ErrorTable::Answer(httpserver::Request& req, httpserver::ResponseWriter& w,
                        const pluvo::Error& err) const {
  if (AnswerStorageFull(req, w, err)) return;
  if (AnswerStopping(req, w, err)) return;
  const ErrorAnswer& answer = Find(err);
  for (const auto& [name, value] : answer.headers) w.Header().Set(name, value);
  if (answer.write) return answer.write(req, w, err);
  if (answer.standing) {
    return StandingRefusal(req, w, answer.status, answer.reason,
                           answer.message.empty() ? err.Message() : answer.message);
  }
  // A reason keeps a 5xx out of Fail, which has no parameter to carry one.
  if (answer.status >= 500 && !answer.quiet && answer.reason.empty()) {
    return Fail(req, w, answer.status,
                answer.message.empty() ? std::string(kInternalErrorMessage) : answer.message, err);
  }
  ErrorWithReason(req, w, answer.status, answer.reason, {},
                  answer.message.empty() ? err.Message() : answer.message);
}

}  // namespace pluvo::http::response
