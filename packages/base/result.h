// Result<T>: a value or an Error. Functions that can fail and give a value return one;
// functions that only can fail return Error.
//
//   pluvo::Result<int> ParsePort(std::string_view text);
//   PLUVO_ASSIGN_OR_RETURN(int port, ParsePort(text));   // returns the error on failure
//   PLUVO_TRY(Bind(port));                                 // the same for an Error
#pragma once

#include <optional>
#include <utility>

#include "packages/base/error.h"

namespace pluvo {
namespace internal {
// Reading the value of a failed Result is a programming fault: stop with the error's text
// in every build type rather than read an empty optional.
[[noreturn]] void DieOnValueOfError(const Error& error);
}  // namespace internal

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    if (!error_) error_ = Error("internal: empty error in Result");
  }
  template <typename U,
            typename = std::enable_if_t<
                std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                !std::is_same_v<std::decay_t<U>, Result<T>> && !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : value_(T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  T& value() & {
    if (!ok()) internal::DieOnValueOfError(error_);
    return *value_;
  }
  const T& value() const& {
    if (!ok()) internal::DieOnValueOfError(error_);
    return *value_;
  }
  // By value, so `for (auto& x : *Make())` never walks a destroyed temporary.
  T value() && {
    if (!ok()) internal::DieOnValueOfError(error_);
    return std::move(*value_);
  }
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace pluvo

#define PLUVO_CONCAT_INNER_(a, b) a##b
#define PLUVO_CONCAT_(a, b) PLUVO_CONCAT_INNER_(a, b)

// Returns the error of an expression that gives an Error, when it failed.
#define PLUVO_TRY(expr)                                                \
  do {                                                                 \
    if (::pluvo::Error pluvo_try_err_ = (expr)) return pluvo_try_err_; \
  } while (0)

#define PLUVO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return tmp.error();                 \
  lhs = std::move(tmp).value()

// Declares or assigns lhs from a Result-giving expression, returning its error on failure.
#define PLUVO_ASSIGN_OR_RETURN(lhs, expr) \
  PLUVO_ASSIGN_OR_RETURN_IMPL_(PLUVO_CONCAT_(pluvo_result_, __LINE__), lhs, expr)
