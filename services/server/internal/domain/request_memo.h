// Answers that several steps of one request need, asked for once per request: the first step
// asks and the later ones, on any thread, read what it got. The web account middleware gives
// each signed-in request its memo and ends it once the request is answered, so no other request
// reads what it kept; work the request starts (an agent run) may carry it on (Carry). Without a
// memo (the desktop, work of its own) every step asks.
//
//   Result<Models> models = domain::AskOnce<Models>(ctx, "account-models", [&] {
//     return FetchModels(ctx);
//   });
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::domain {

class RequestMemo {
 public:
  RequestMemo() = default;
  RequestMemo(const RequestMemo&) = delete;
  RequestMemo& operator=(const RequestMemo&) = delete;

  // ask's answer for key: asked once, a concurrent step of the same key waiting for it. A
  // success is kept; a failure only when keep_failure says so (null keeps none), so that a step
  // cut short by its own deadline does not fail the others. Once ended, ask is called.
  template <typename T>
  Result<T> Ask(std::string_view key, const std::function<Result<T>()>& ask,
                const std::function<bool(const Error&)>& keep_failure = {}) {
    std::shared_ptr<Entry> entry = EntryFor(key, std::type_index(typeid(T)));
    if (!entry) return ask();
    std::lock_guard lock(entry->ask_mu);
    if (entry->answer) return *static_cast<const Result<T>*>(entry->answer.get());
    Result<T> got = ask();
    if (got.ok() || (keep_failure && keep_failure(got.error()))) {
      entry->answer = std::make_shared<const Result<T>>(got);
    }
    return got;
  }

  // From now on every step of the request asks.
  void End();
  // For work the request starts that outlives it: a memo that answers what the request was
  // answered, ended or not, and asks every time for anything else, keeping nothing.
  [[nodiscard]] std::shared_ptr<RequestMemo> Carry();

 private:
  struct Entry {
    explicit Entry(std::type_index t) : type(t) {}
    std::mutex ask_mu;  // held while the first step asks
    std::type_index type;
    std::shared_ptr<const void> answer;  // a Result of that type, once kept
  };
  // The entry of key for answers of type; null once ended, or when key holds another type.
  std::shared_ptr<Entry> EntryFor(std::string_view key, std::type_index type);

  std::mutex mu_;
  bool ended_ = false;
  bool carried_ = false;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

[[nodiscard]] Context WithRequestMemo(const Context& ctx, std::shared_ptr<RequestMemo> memo);
// The memo of ctx, or null.
[[nodiscard]] RequestMemo* RequestMemoFrom(const Context& ctx);

// ask's answer for key, through ctx's memo when it carries one (RequestMemo::Ask).
template <typename T>
Result<T> AskOnce(const Context& ctx, std::string_view key, const std::function<Result<T>()>& ask,
                  const std::function<bool(const Error&)>& keep_failure = {}) {
  RequestMemo* memo = RequestMemoFrom(ctx);
  return memo ? memo->Ask<T>(key, ask, keep_failure) : ask();
}

}  // namespace pluvo::domain
