// Registry: a map from service ids to values that falls back to a parent registry. Every
// kernel scope owns one; a child's registry sees its parent's services unless the id is
// isolated in the child. Ids are trimmed before use.
//
//   auto root = Registry::New(nullptr, {});
//   auto child = Registry::New(root, {"pluvo.private"});
//   Result<Token> token = root->Bind("pluvo.database", ServiceValue::Of(resources));
//   Result<ServiceValue> found = child->Lookup("pluvo.database");  // found in root
//   root->Remove("pluvo.database", *token);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/kernel/internal/registry/service_value.h"

namespace pluvo::kernel::internal::registry {

// The registry's failures, tested by identity. The kernel translates them into its own.
const Error& ErrServiceNotFound();          // "service not found"
const Error& ErrDuplicateServiceBinding();  // "duplicate service binding"
const Error& ErrInvalidServiceID();         // "invalid service id"
const Error& ErrNilServiceValue();          // "nil service value"

// Names one binding, so that a stale remover cannot undo a newer binding of the same id.
struct Token {
  uint64_t sequence = 0;
  bool operator==(const Token&) const = default;
};

class Registry {
 public:
  // An empty registry over parent (may be null). Isolated ids are trimmed; blank ones are
  // dropped. An isolated id is never looked up in the parent.
  static std::shared_ptr<Registry> New(std::shared_ptr<const Registry> parent,
                                       const std::vector<std::string>& isolated);

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Binds id locally. Refuses a blank id, a nil value and an id already bound here (an id
  // bound only in the parent may be bound again, shadowing it).
  [[nodiscard]] Result<Token> Bind(std::string_view id, ServiceValue value);

  // The local binding of id, else the parent's lookup unless id is isolated here.
  [[nodiscard]] Result<ServiceValue> Lookup(std::string_view id) const;

  // Removes the binding of id only when it is still the one token names.
  void Remove(std::string_view id, Token token);

  // The ids bound here, sorted by byte value.
  std::vector<std::string> LocalIDs() const;

 private:
  struct Binding {
    Token token;
    ServiceValue value;
  };

  Registry(std::shared_ptr<const Registry> parent, std::set<std::string, std::less<>> isolated);

  mutable std::shared_mutex mu_;
  const std::shared_ptr<const Registry> parent_;
  const std::set<std::string, std::less<>> isolated_;
  std::map<std::string, Binding, std::less<>> bindings_;
  uint64_t next_ = 0;
};

}  // namespace pluvo::kernel::internal::registry
