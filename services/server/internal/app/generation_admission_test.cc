// Generation's workspace admission over a real runtime manager: admitted work holds the
// workspace against a directory switch, and every refusal reaches generation as an error of
// its own kind.
#include "services/server/internal/app/generation_admission.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/runtimemanager/manager.h"

namespace pluvo::app {
namespace {

namespace rm = service::runtimemanager;

// The lambda holds the shared pointer, so the manager lives at least as long as the admission. A
// null manager is passed on as a null pointer, which the "no manager" case relies on.
std::shared_ptr<GenerationAdmission> AdmissionOver(const std::shared_ptr<rm::Manager>& manager) {
  return std::make_shared<GenerationAdmission>(
      [manager](const Context& ctx) { return rm::BeginWorkspaceAdmission(manager.get(), ctx); });
}

TEST(GenerationAdmissionTest, AdmittedWorkHoldsTheWorkspaceUntilReleased) {
  auto manager = std::make_shared<rm::Manager>(nullptr, nullptr);
  Result<service::generation::core::WorkspaceLease> lease =
      AdmissionOver(manager)->BeginWorkspaceAdmission(Context::Background());
  PLUVO_ASSERT_OK(lease);
  // The lease is still held here, and nothing else uses the manager, so the lease is what refuses
  // the change.
  EXPECT_FALSE(manager->BeginWorkspaceChange(Context::Background()).ok());
  (*lease)();
  // The same call succeeds once the lease has been called, which shows that calling it gives the
  // workspace back.
  Result<rm::access::RuntimeUse> change = manager->BeginWorkspaceChange(Context::Background());
  PLUVO_ASSERT_OK(change);
  change->release();
  PLUVO_EXPECT_OK(manager->Close(Context::Background()));
}

TEST(GenerationAdmissionTest, RefusalsCarryTheirGenerationKind) {
  namespace dg = domain::generationrecords;
  {
    SCOPED_TRACE("directory switch");
    auto manager = std::make_shared<rm::Manager>(nullptr, nullptr);
    // The change stays held across the admission below; releasing it earlier would let the
    // admission succeed.
    Result<rm::access::RuntimeUse> change = manager->BeginWorkspaceChange(Context::Background());
    PLUVO_ASSERT_OK(change);
    Result<service::generation::core::WorkspaceLease> refused =
        AdmissionOver(manager)->BeginWorkspaceAdmission(Context::Background());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(dg::ErrorKindOf(refused.error()), "conflict") << refused.error().Message();
    // Classification wraps the refusal, so the runtime manager's own error can still be matched
    // beneath the new kind.
    EXPECT_TRUE(Is(refused.error(), rm::kErrBusy));
    change->release();
  }
  {
    SCOPED_TRACE("cancelled before admission");
    auto manager = std::make_shared<rm::Manager>(nullptr, nullptr);
    // The manager is open and idle, so the cancelled context is the only ground for a refusal.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    Result<service::generation::core::WorkspaceLease> refused =
        AdmissionOver(manager)->BeginWorkspaceAdmission(ctx);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(dg::ErrorKindOf(refused.error()), "timeout") << refused.error().Message();
  }
  {
    SCOPED_TRACE("closed manager");
    auto manager = std::make_shared<rm::Manager>(nullptr, nullptr);
    // Closing comes before the admission is asked for, and the context is live, so the kind
    // reflects the closed manager.
    PLUVO_ASSERT_OK(manager->Close(Context::Background()));
    Result<service::generation::core::WorkspaceLease> refused =
        AdmissionOver(manager)->BeginWorkspaceAdmission(Context::Background());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(dg::ErrorKindOf(refused.error()), "unavailable") << refused.error().Message();
  }
  {
    SCOPED_TRACE("no manager");
    Result<service::generation::core::WorkspaceLease> refused =
        AdmissionOver(nullptr)->BeginWorkspaceAdmission(Context::Background());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(dg::ErrorKindOf(refused.error()), "unavailable") << refused.error().Message();
  }
  {
    SCOPED_TRACE("anything else");
    GenerationAdmission odd(
        [](const Context&) -> Result<service::generation::core::WorkspaceLease> {
          // The error's own kind is conflict, yet the expected result is internal: a kind is given
          // for known errors, not copied from the refusal.
          return Error("disk on fire", ErrorKind::kConflict);
        });
    Result<service::generation::core::WorkspaceLease> refused =
        odd.BeginWorkspaceAdmission(Context::Background());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(dg::ErrorKindOf(refused.error()), "internal");
    // The wrapping keeps the message text as it was.
    EXPECT_EQ(refused.error().Message(), "disk on fire");
  }
}

}  // namespace
}  // namespace pluvo::app
