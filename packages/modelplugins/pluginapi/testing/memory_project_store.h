// MemoryProjectStore: a project-binding store kept in memory with the rules and texts of
// the host's CLI project store, for tests of plug-in clients and host callbacks.
//
//   MemoryProjectStore store([](const generationengine::ProjectBinding& b) { return true; });
//   PLUVO_ASSERT_OK(store.Put(ctx, binding));
//   EXPECT_TRUE(store.Get(ctx, "acct", "proj")->found);
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/records.h"

namespace pluvo::modelplugins::pluginapi::testing {

// The encoded binding document may hold at most this many bytes.
inline constexpr size_t kMaxBindingDocumentBytes = 1048576;

class MemoryProjectStore : public generationengine::ProjectStore {
 public:
  // The binding rules (account and canvas patterns, project size); without rules every
  // binding is refused.
  using Rules = std::function<bool(const generationengine::ProjectBinding&)>;

  explicit MemoryProjectStore(Rules rules = nullptr,
                              std::vector<generationengine::ProjectBinding> stored = {});

  Result<generationengine::FoundProjectBinding> Get(const Context& ctx,
                                                    const std::string& account_key,
                                                    const std::string& project_key) override;
  Error Put(const Context& ctx, const generationengine::ProjectBinding& binding) override;

  // Every later load fails with err (an empty error loads again).
  void FailLoads(Error err);
  std::vector<generationengine::ProjectBinding> Bindings() const;
  // How many times the whole document was written.
  int Saves() const;

 private:
  Rules rules_;
  mutable std::mutex mu_;
  std::vector<generationengine::ProjectBinding> bindings_;
  Error load_error_;
  int saves_ = 0;
};

}  // namespace pluvo::modelplugins::pluginapi::testing
