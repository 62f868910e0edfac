#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/kernel/internal/registry/registry.h"

namespace pluvo::kernel::internal::registry {
namespace {

// Writers bind and remove their own ids while readers look them up through a child; the
// registry must stay consistent and every reader sees either the value or "not found".
TEST(RegistryConcurrencyTest, BindLookupAndRemoveFromManyThreads) {
  auto root = Registry::New(nullptr, {});
  auto child = Registry::New(root, {});
  constexpr int kWriters = 4;
  constexpr int kRounds = 300;
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        std::string id = "pluvo.w" + std::to_string(w);
        for (int i = 0; i < kRounds; ++i) {
          Result<Token> token = root->Bind(id, ServiceValue::Of(i));
          if (!token.ok()) {
            failed = true;
            return;
          }
          root->Remove(id, *token);
        }
      });
      threads.emplace_back([&, w] {
        std::string id = "pluvo.w" + std::to_string(w);
        for (int i = 0; i < kRounds; ++i) {
          Result<ServiceValue> value = child->Lookup(id);
          if (!value.ok() && !Is(value.error(), ErrServiceNotFound())) failed = true;
          if (value.ok() && value->Get<int>() == nullptr) failed = true;
          (void)root->LocalIDs();
        }
      });
    }
  }
  EXPECT_FALSE(failed);
  EXPECT_TRUE(root->LocalIDs().empty());
}

}  // namespace
}  // namespace pluvo::kernel::internal::registry
