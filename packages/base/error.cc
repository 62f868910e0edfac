/*
 * Errors are handles to shared nodes holding a message, a kind and a list of causes; a handle
 * without a node means success. Wrapping and joining build a new node above the old ones, and
 * Kind() and Is() search down through the causes.
 */
#include "packages/base/error.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "packages/base/result.h"

namespace pluvo {

namespace {
// Message() and Causes() return references, so an error without a node needs lasting objects to
// refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUnknown:
      return "unknown";
    case ErrorKind::kInvalidInput:
      return "invalid_input";
    case ErrorKind::kNotFound:
      return "not_found";
    case ErrorKind::kConflict:
      return "conflict";
    case ErrorKind::kDenied:
      return "denied";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kInternal:
      return "internal";
  }
  return "unknown";
}

Error::Error(std::string message, ErrorKind kind) {
  auto node = std::make_shared<internal::ErrorNode>();
  node->message = std::move(message);
  node->kind = kind;
  node_ = std::move(node);
}

Error Error::FromNode(std::shared_ptr<const internal::ErrorNode> node) {
  Error err;
  err.node_ = std::move(node);
  return err;
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

ErrorKind Error::Kind() const {
  if (!node_) return ErrorKind::kUnknown;
  if (node_->kind != ErrorKind::kUnknown) return node_->kind;
  // A node's own kind wins; otherwise the causes are searched depth first, in order. An unknown
  // node over kNotFound and kTimeout reports kNotFound.
  for (const Error& cause : node_->causes) {
    ErrorKind kind = cause.Kind();
    if (kind != ErrorKind::kUnknown) return kind;
  }
  return ErrorKind::kUnknown;
}

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

Error Sentinel(std::string message, ErrorKind kind) { return Error(std::move(message), kind); }

Error WrapWithMessage(std::string message, std::vector<Error> causes, ErrorKind kind) {
  auto node = std::make_shared<internal::ErrorNode>();
  node->message = std::move(message);
  node->kind = kind;
  for (Error& cause : causes) {
    // Empty causes are dropped, so those kept in the node are real errors.
    if (cause) node->causes.push_back(std::move(cause));
  }
  return Error::FromNode(std::move(node));
}

Error WithKind(const Error& err, ErrorKind kind) {
  if (!err) return err;
  // The original becomes the cause under the same message, so Is() still finds it while Kind()
  // gives the new kind.
  return WrapWithMessage(err.Message(), {err}, kind);
}

bool Is(const Error& err, const Error& target) {
  // Success matches only success; without this, an empty target could be compared with real
  // causes.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> present;
  for (const Error& err : errs) {
    if (err) present.push_back(err);
  }
  if (present.empty()) return Error();
  // A lone error is returned as it is, with no extra layer.
  if (present.size() == 1) return present.front();
  std::string text;
  for (size_t i = 0; i < present.size(); ++i) {
    if (i > 0) text += '\n';
    text += present[i].Message();
  }
  return WrapWithMessage(std::move(text), std::move(present));
}

namespace internal {
void DieOnValueOfError(const Error& error) {
  // Written before abort, which does not return, so the message is the last trace of the failure.
  std::fprintf(stderr, "fatal: value of a failed Result: %s\n", error.Message().c_str());
  std::fflush(stderr);
  std::abort();
}
}  // namespace internal

void PrintTo(const Error& err, std::ostream* os) {
  if (err) {
    *os << "error: " << err.Message();
  } else {
    *os << "ok";
  }
}

}  // namespace pluvo
