/*
 * Tests the store's answers and the order of its checks. Each test builds its own stores; the
 * second reuses one of them for size, load failure and cancellation, so those steps depend on the
 * ones before.
 */
#include "packages/modelplugins/pluginapi/testing/memory_project_store.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"

namespace pluvo::modelplugins::pluginapi::testing {
namespace {

using generationengine::ProjectBinding;

bool AnyBinding(const ProjectBinding&) { return true; }

TEST(MemoryProjectStoreTest, GetAndPut) {
  MemoryProjectStore store(AnyBinding);
  const Context ctx;
  ProjectBinding binding{.account_key = "acct", .project_key = "p1", .canvas_id = "c1"};
  PLUVO_ASSERT_OK(store.Put(ctx, binding));
  // The same binding again succeeds without writing; another canvas is refused.
  PLUVO_ASSERT_OK(store.Put(ctx, binding));
  // The first Put counts 1; the repeat finds an equal entry and returns before the write.
  EXPECT_EQ(store.Saves(), 1);
  ProjectBinding moved = binding;
  moved.canvas_id = "c2";
  EXPECT_EQ(store.Put(ctx, moved).Message(),
            "项目已绑定其他画布，不能自动替换 / Project is bound to a different canvas");

  Result<generationengine::FoundProjectBinding> found = store.Get(ctx, "acct", "p1");
  PLUVO_ASSERT_OK(found);
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->binding, binding);
  // The stored entry names account "acct", not an empty one, so this is a plain miss and not an
  // error.
  found = store.Get(ctx, "other", "p1");
  PLUVO_ASSERT_OK(found);
  EXPECT_FALSE(found->found);
}

TEST(MemoryProjectStoreTest, Refusals) {
  const Context ctx;
  ProjectBinding binding{.account_key = "acct", .project_key = "p1", .canvas_id = "c1"};
  MemoryProjectStore without_rules;
  EXPECT_EQ(without_rules.Put(ctx, binding).Message(), "项目绑定无效 / Invalid project binding");
  MemoryProjectStore refusing([](const ProjectBinding&) { return false; });
  EXPECT_EQ(refusing.Put(ctx, binding).Message(), "项目绑定无效 / Invalid project binding");

  // The stored entry has no account key, so a lookup for "acct" matches the project only and
  // yields the no-account error.
  MemoryProjectStore legacy(AnyBinding, {{.project_key = "p1", .canvas_id = "old"}});
  EXPECT_TRUE(
      Is(legacy.Get(ctx, "acct", "p1").error(), generationengine::ErrProjectBindingNoAccount()));

  MemoryProjectStore full(AnyBinding);
  ProjectBinding large{.account_key = "acct", .canvas_id = "c"};
  large.project_key = std::string(600000, 'a');
  PLUVO_ASSERT_OK(full.Put(ctx, large));
  // One key of 600000 bytes fits under 1048576; two make at least 1200000, so the second Put must
  // fail and leave the first entry alone.
  large.project_key = std::string(600000, 'b');
  EXPECT_EQ(full.Put(ctx, large).Message(),
            "项目绑定超过存储限制 / Project binding storage limit exceeded");
  EXPECT_EQ(full.Bindings().size(), 1u);

  Error broken("bindings file unreadable");
  full.FailLoads(broken);
  EXPECT_TRUE(Is(full.Get(ctx, "acct", "x").error(), broken));
  EXPECT_TRUE(Is(full.Put(ctx, binding), broken));

  auto [done, cancel] = WithCancel(ctx);
  cancel();
  // The load error is still set, so getting ErrCanceled shows that the context is checked first.
  EXPECT_TRUE(Is(full.Get(done, "acct", "x").error(), ErrCanceled()));
  EXPECT_TRUE(Is(full.Put(done, binding), ErrCanceled()));
}

}  // namespace
}  // namespace pluvo::modelplugins::pluginapi::testing
