// A feature's error table: which answer each failure gets. Rules are tried in order on the
// error's chain, so a wrapped error answers like its cause; the first rule that matches
// answers, and the fallback answers what none does. A rule matches sentinels by identity or
// runs a predicate for what is not an identity (a kind word, a text, a payload). A full disk
// and work the server's stop cut short are answered before any rule, as every writer
// answers them (AnswerStorageFull, AnswerStopping).
//
//   static const response::ErrorTable table({
//       {ErrNotFound, {.status = 404}},                                  // the error's text
//       {{ErrBusy, ErrLocked}, {.status = 409, .message = "try again"}}});
//   if (!got.ok()) return table.Answer(req, w, got.error());            // else 500, logged
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"

namespace pluvo::http::response {

using ErrorPredicate = std::function<bool(const pluvo::Error&)>;

// True when err, or any cause reachable from it, has exactly this text: for services that
// give a failure only by its words.
[[nodiscard]] bool ChainHasMessage(const pluvo::Error& err, std::string_view text);

namespace internal {
template <typename T>
concept ErrorTest = std::is_invocable_r_v<bool, const T&, const pluvo::Error&>;
}  // namespace internal

// What a rule recognises: any of its sentinels anywhere in the chain, or its predicate.
class ErrorMatch {
 public:
  ErrorMatch(const pluvo::Error& sentinel) : sentinels_{sentinel} {}  // NOLINT: implicit
  ErrorMatch(std::initializer_list<pluvo::Error> sentinels) : sentinels_(sentinels) {}
  template <internal::ErrorTest Test>
  ErrorMatch(Test test) : test_(std::move(test)) {}  // NOLINT: implicit

  [[nodiscard]] bool operator()(const pluvo::Error& err) const;

 private:
  std::vector<pluvo::Error> sentinels_;
  ErrorPredicate test_;
};

// How a matched failure is answered. Without a message, a status below 500 shows the
// error's own text and one from 500 on is answered "internal error"; from 500 on the answer
// goes through Fail (logged as "request failed", the project-state errors keep their own
// answers) unless it is quiet. Headers are set first. An answer that has to be computed
// (from the request or the error's payload) is a write function, which then does it all.
struct ErrorAnswer {
  int status = 500;
  std::string message;
  std::string reason;  // answers with a reason are written as they are, never through Fail
  std::vector<std::pair<std::string, std::string>> headers;
  bool quiet = false;
  // A refusal that stands (StandingRefusal): written as it is, without Retry-After.
  bool standing = false;
  std::function<void(httpserver::Request&, httpserver::ResponseWriter&, const pluvo::Error&)> write;
};

struct ErrorRule {
  ErrorMatch when;
  ErrorAnswer answer;
};

class ErrorTable {
 public:
  explicit ErrorTable(std::vector<ErrorRule> rules, ErrorAnswer fallback = {});

  // The answer of the first rule that matches err, else the fallback.
  [[nodiscard]] const ErrorAnswer& Find(const pluvo::Error& err) const;
  [[nodiscard]] int Status(const pluvo::Error& err) const { return Find(err).status; }
  // Whether a rule, not the fallback, answers err.
  [[nodiscard]] bool Matches(const pluvo::Error& err) const { return &Find(err) != &fallback_; }
  void Answer(httpserver::Request& req, httpserver::ResponseWriter& w,
              const pluvo::Error& err) const;

 private:
  std::vector<ErrorRule> rules_;
  ErrorAnswer fallback_;
};

}  // namespace pluvo::http::response
