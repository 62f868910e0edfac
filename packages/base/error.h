// Error: a failure as a value. An empty Error means success; a non-empty one carries a
// message, an optional kind, and the causes it wraps, so callers can test a cause by
// identity through any number of wraps.
//
//   inline const pluvo::Error kErrMissing = pluvo::Sentinel("missing", ErrorKind::kNotFound);
//   pluvo::Error err = pluvo::Errorf("loading %s: %w", name, kErrMissing);
//   if (pluvo::Is(err, kErrMissing)) { ... }   // true; err.Message() == "loading x: missing"
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace pluvo {

// How a service classifies a failure; the HTTP layer maps it to a status.
enum class ErrorKind {
  kUnknown = 0,
  kInvalidInput,
  kNotFound,
  kConflict,
  kDenied,
  kUnavailable,
  kTimeout,
  kInternal,
};

std::string_view ErrorKindName(ErrorKind kind);

class Error;

namespace internal {
struct ErrorNode {
  std::string message;
  ErrorKind kind = ErrorKind::kUnknown;
  std::vector<Error> causes;  // wrapped causes, tested by Is/As
  std::shared_ptr<const void> payload;
  std::type_index payload_type = typeid(void);
};
}  // namespace internal

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with this message and no cause.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnknown);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, causes included where %w placed them. Empty for success.
  const std::string& Message() const;
  // The kind of this error or, when unset, of the first wrapped cause that has one.
  ErrorKind Kind() const;
  const std::vector<Error>& Causes() const;

  // Identity: two Errors are the same when they share one node.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // For callers that deliberately drop an error.
  void Ignore() const {}

  // Builds an error around a node; used by the constructors in this file.
  static Error FromNode(std::shared_ptr<const internal::ErrorNode> node);
  const internal::ErrorNode* node() const { return node_.get(); }

 private:
  std::shared_ptr<const internal::ErrorNode> node_;
};

// A package-level error value that callers test by identity with Is.
Error Sentinel(std::string message, ErrorKind kind = ErrorKind::kUnknown);

// An error with a message and a list of wrapped causes (the message already holds
// their text where wanted). Used by Errorf for %w.
Error WrapWithMessage(std::string message, std::vector<Error> causes,
                      ErrorKind kind = ErrorKind::kUnknown);

// Returns err with its kind set (err itself stays testable with Is).
Error WithKind(const Error& err, ErrorKind kind);

// Attaches a typed value that As<T> can find again (the equivalent of a custom error
// type). The message is the error's text.
template <typename T>
Error WithPayload(std::string message, T value, std::vector<Error> causes = {},
                  ErrorKind kind = ErrorKind::kUnknown) {
  auto node = std::make_shared<internal::ErrorNode>();
  node->message = std::move(message);
  node->kind = kind;
  node->causes = std::move(causes);
  node->payload = std::make_shared<const T>(std::move(value));
  node->payload_type = typeid(T);
  return Error::FromNode(std::move(node));
}

// True when target is err or any cause reachable from it.
bool Is(const Error& err, const Error& target);

// The first payload of type T in err's tree, depth first, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  const internal::ErrorNode* node = err.node();
  if (node->payload && node->payload_type == typeid(T)) {
    return static_cast<const T*>(node->payload.get());
  }
  for (const Error& cause : node->causes) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

// One error for several failures: empty errors are dropped; none gives success, a
// single one is returned unchanged, more give an error whose text lists each on its
// own line in order.
Error Join(const std::vector<Error>& errs);

template <typename... E>
Error Join(const Error& first, const E&... rest) {
  return Join(std::vector<Error>{first, rest...});
}

// Test and debug printing: "ok" or the message.
void PrintTo(const Error& err, std::ostream* os);

}  // namespace pluvo
