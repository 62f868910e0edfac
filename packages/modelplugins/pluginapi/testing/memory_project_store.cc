/*
 * Keeps bindings in a vector under one mutex and imitates a store that writes one JSON document
 * per save. Put appends new entries and never replaces one, Get searches them, and both fail with
 * the error set by FailLoads until it is cleared.
 */
#include "packages/modelplugins/pluginapi/testing/memory_project_store.h"

#include "packages/base/json.h"
#include "packages/generationengine/errors.h"

namespace pluvo::modelplugins::pluginapi::testing {
namespace {

struct BindingDocument {
  std::vector<generationengine::ProjectBinding> bindings;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("bindings", &BindingDocument::bindings));
};

}  // namespace

MemoryProjectStore::MemoryProjectStore(Rules rules,
                                       std::vector<generationengine::ProjectBinding> stored)
    : rules_(std::move(rules)), bindings_(std::move(stored)) {}

Result<generationengine::FoundProjectBinding> MemoryProjectStore::Get(
    const Context& ctx, const std::string& account_key, const std::string& project_key) {
  std::lock_guard lock(mu_);
  if (Error err = ctx.Err()) return err;
  if (load_error_) return load_error_;
  bool older_without_account = false;
  for (const generationengine::ProjectBinding& binding : bindings_) {
    if (binding.project_key != project_key) continue;
    if (binding.account_key == account_key) {
      return generationengine::FoundProjectBinding{.binding = binding, .found = true};
    }
    // The scan goes on, since an exact match may come later: with stored accounts "" and "acct"
    // for p1, Get for "acct" returns the second.
    if (binding.account_key.empty()) older_without_account = true;
  }
  if (older_without_account) return generationengine::ErrProjectBindingNoAccount();
  return generationengine::FoundProjectBinding{};
}

Error MemoryProjectStore::Put(const Context& ctx, const generationengine::ProjectBinding& binding) {
  std::lock_guard lock(mu_);
  if (Error err = ctx.Err()) return err;
  // The rules run with mu_ held, so they must not call back into this store. They come before the
  // load error, so a refused binding is reported as invalid even while loads fail.
  if (!rules_ || !rules_(binding)) return Error("项目绑定无效 / Invalid project binding");
  if (load_error_) return load_error_;
  for (const generationengine::ProjectBinding& stored : bindings_) {
    // Accounts are compared exactly, so an entry with an empty account does not block a Put for
    // "acct" on the same project.
    if (stored.account_key != binding.account_key || stored.project_key != binding.project_key) {
      continue;
    }
    if (stored == binding) return Error();
    return Error("项目已绑定其他画布，不能自动替换 / Project is bound to a different canvas");
  }
  // Works on a copy, so a refusal for size leaves bindings_ and saves_ as they were.
  BindingDocument document{.bindings = bindings_};
  document.bindings.push_back(binding);
  if (json::Marshal(document).size() > kMaxBindingDocumentBytes) {
    return Error("项目绑定超过存储限制 / Project binding storage limit exceeded");
  }
  bindings_ = std::move(document.bindings);
  ++saves_;
  return Error();
}

void MemoryProjectStore::FailLoads(Error err) {
  std::lock_guard lock(mu_);
  load_error_ = std::move(err);
}

std::vector<generationengine::ProjectBinding> MemoryProjectStore::Bindings() const {
  std::lock_guard lock(mu_);
  return bindings_;
}

int MemoryProjectStore::Saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

}  // namespace pluvo::modelplugins::pluginapi::testing
