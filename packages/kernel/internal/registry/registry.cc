/*
 * Keeps bindings in an ordered map behind a shared mutex: reads take it shared, Bind and Remove
 * take it exclusively. Bind hands out a token that Remove must present to erase the binding.
 * Lookup climbs from registry to parent until it meets a binding, an isolated id or the end of the
 * chain. The parent pointer and the isolated set are const, so they can be read without the lock.
 */
#include "packages/kernel/internal/registry/registry.h"

#include <mutex>
#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::kernel::internal::registry {

const Error& ErrServiceNotFound() {
  static const Error err = Sentinel("service not found", ErrorKind::kNotFound);
  return err;
}

const Error& ErrDuplicateServiceBinding() {
  static const Error err = Sentinel("duplicate service binding", ErrorKind::kConflict);
  return err;
}

const Error& ErrInvalidServiceID() {
  static const Error err = Sentinel("invalid service id", ErrorKind::kInvalidInput);
  return err;
}

const Error& ErrNilServiceValue() {
  static const Error err = Sentinel("nil service value", ErrorKind::kInvalidInput);
  return err;
}

std::shared_ptr<Registry> Registry::New(std::shared_ptr<const Registry> parent,
                                        const std::vector<std::string>& isolated) {
  std::set<std::string, std::less<>> ids;
  for (const std::string& id : isolated) {
    std::string_view trimmed = strings::TrimSpace(id);
    if (!trimmed.empty()) ids.emplace(trimmed);
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Registry>(new Registry(std::move(parent), std::move(ids)));
}

Registry::Registry(std::shared_ptr<const Registry> parent,
                   std::set<std::string, std::less<>> isolated)
    : parent_(std::move(parent)), isolated_(std::move(isolated)) {}

Result<Token> Registry::Bind(std::string_view id, ServiceValue value) {
  std::string_view trimmed = strings::TrimSpace(id);
  if (trimmed.empty()) return ErrInvalidServiceID();
  if (value.IsNil()) return Errorf("%w: %s", ErrNilServiceValue(), trimmed);
  std::unique_lock lock(mu_);
  if (bindings_.find(trimmed) != bindings_.end()) {
    return Errorf("%w: %s", ErrDuplicateServiceBinding(), trimmed);
  }
  // Numbering starts at 1, so a default Token with sequence 0 does not match the first binding.
  // Numbers are not reused after a removal: bind gives 1, remove and bind again gives 2, and a
  // late Remove with 1 does nothing.
  Token token{++next_};
  bindings_.emplace(std::string(trimmed), Binding{token, std::move(value)});
  return token;
}

Result<ServiceValue> Registry::Lookup(std::string_view id) const {
  std::string_view trimmed = strings::TrimSpace(id);
  if (trimmed.empty()) return ErrInvalidServiceID();
  bool isolated = false;
  {
    std::shared_lock lock(mu_);
    auto it = bindings_.find(trimmed);
    if (it != bindings_.end()) return it->second.value;
    // Read only after the local search misses, so an isolated id that is bound here is still
    // found.
    isolated = isolated_.find(trimmed) != isolated_.end();
  }
  // The parent is consulted with no lock of ours held.
  if (!isolated && parent_) return parent_->Lookup(trimmed);
  return Errorf("%w: %s", ErrServiceNotFound(), trimmed);
}

void Registry::Remove(std::string_view id, Token token) {
  std::string_view trimmed = strings::TrimSpace(id);
  std::unique_lock lock(mu_);
  auto it = bindings_.find(trimmed);
  if (it != bindings_.end() && it->second.token == token) bindings_.erase(it);
}

std::vector<std::string> Registry::LocalIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(bindings_.size());
  for (const auto& [id, binding] : bindings_) ids.push_back(id);  // std::map keeps byte order
  return ids;
}

}  // namespace pluvo::kernel::internal::registry
