/*
 * Exercises the manager's admission rules, its shutdown and its catalog lookup by comparing the
 * exact error texts and kinds it answers. ListedRuntime stands in for a real runtime, so a test
 * can choose the catalog, the listing error and the close error, and the Message helpers turn
 * errors and results into strings for comparison. Most tests follow one pattern: take a use, lease
 * or change, watch what the others answer meanwhile, release it, and see admission open again.
 * Grants are counted in the manager, so a test that forgets a release changes the answers of the
 * steps after it.
 */
#include "services/server/internal/service/runtimemanager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::runtimemanager {
namespace {

namespace rt = ::pluvo::runtime;

const Context kManagerCtx = Context::Background();

// A runtime whose catalog and close the tests choose; every other operation is unused here.
class ListedRuntime final : public access::ManagedRuntime, public access::Closer {
 public:
  std::vector<runtime::catalog::CatalogProject> projects;
  Error list_error;
  Error close_error;
  // Counted so a test can tell one close from two; a second Close that only repeats the first
  // error would look the same from its message.
  std::atomic<int> closes{0};

  Result<rt::records::Installation> CancelInstallation(std::string_view) override {
    return Error("unused");
  }
  Result<rt::records::Installation> GetInstallation(std::string_view) override {
    return Error("unused");
  }
  Result<rt::records::Project> GetProject(const Context&, std::string_view) override {
    return Error("unused");
  }
  Result<std::vector<runtime::catalog::CatalogProject>> ListCatalogProjects(
      const Context&) override {
    // A set list_error wins over projects, so a test can break a filled catalog without emptying
    // it.
    if (list_error) return list_error;
    return projects;
  }
  Result<std::vector<rt::services::ServiceInstance>> ListServiceInstances(const Context&) override {
    return std::vector<rt::services::ServiceInstance>{};
  }
  Result<rt::runner::Command> ResolveActionCommand(const Context&, std::string_view,
                                                   std::string_view) override {
    return Error("unused");
  }
  std::pair<rt::actions::RunResult, Error> RunAction(const Context&, std::string_view,
                                                     std::string_view,
                                                     rt::actions::ActionRequest) override {
    return {{}, Error("unused")};
  }
  Result<rt::records::Installation> StartCatalogInstallation(std::string_view) override {
    return Error("unused");
  }
  Result<rt::records::Installation> StartProjectRemoval(
      std::string_view, rt::catalog::RemoveProjectOptions) override {
    return Error("unused");
  }
  std::pair<rt::services::ServiceInstance, Error> StartService(const Context&, std::string_view,
                                                               std::string_view) override {
    return {{}, Error("unused")};
  }
  Error StopService(const Context&, std::string_view) override { return Error("unused"); }
  Result<rt::records::Adapter> UpdateProjectAdapter(const Context&, std::string_view,
                                                    rt::records::Adapter) override {
    return Error("unused");
  }
  Error Close() override {
    // The count goes up even when close_error is set, so a failing close still counts as a call.
    ++closes;
    return close_error;
  }
};

// Success becomes "(ok)", so one string comparison covers both outcomes and a failed expectation
// prints the real message.
std::string Message(const Error& err) { return err ? err.Message() : "(ok)"; }
// Result overload of the same rendering; the value is dropped, so a test that needs the value
// checks it separately.
template <typename T>
std::string Message(const Result<T>& r) {
  return r.ok() ? "(ok)" : r.error().Message();
}

// The free functions take a manager pointer that may be null. Uses, leases and changes are then
// refused as unavailable, while Close has nothing to do and succeeds. CurrentRuntime answers with
// a different text from the admission calls.
TEST(ManagerTest, WithoutAManagerNothingIsAdmittedAndCloseSucceeds) {
  EXPECT_EQ(Message(BeginRuntimeUse(nullptr, kManagerCtx)),
            "runtime is unavailable: Runtime 未装配");
  EXPECT_TRUE(Is(BeginRuntimeUse(nullptr, kManagerCtx).error(), access::kErrUnavailable));
  EXPECT_EQ(Message(BeginWorkspaceAdmission(nullptr, kManagerCtx)),
            "runtime is unavailable: Runtime 未装配");
  EXPECT_EQ(Message(BeginWorkspaceUse(nullptr, kManagerCtx)),
            "runtime is unavailable: Runtime 未装配");
  EXPECT_EQ(Message(BeginWorkspaceChange(nullptr, kManagerCtx)),
            "runtime is unavailable: Runtime 未装配");
  PLUVO_EXPECT_OK(Close(nullptr, kManagerCtx));
  EXPECT_EQ(Message(CurrentRuntime(nullptr)),
            "runtime is unavailable: pluvo-server 未能初始化 Runtime");

  // An ended context is answered as it is, before anything else.
  auto [ended, cancel] = WithCancel(kManagerCtx);
  // Cancelled before the call, so both reasons to refuse hold at once and the answer shows which
  // one is looked at first.
  cancel();
  EXPECT_TRUE(BeginRuntimeUse(nullptr, ended).error().SameAs(ErrCanceled()));
}

// A manager holding no runtime still counts uses; only calls that need the runtime itself, such as
// CurrentRuntime and CatalogProject, fail.
TEST(ManagerTest, AManagerWithoutRuntimeAdmitsUsesButHasNoCurrentRuntime) {
  Manager manager(nullptr, nullptr);
  Result<access::RuntimeUse> use = manager.BeginRuntimeUse(kManagerCtx);
  PLUVO_ASSERT_OK(use);
  Result<std::shared_ptr<access::ManagedRuntime>> current = manager.CurrentRuntime();
  ASSERT_FALSE(current.ok());
  EXPECT_EQ(current.error().Message(), "runtime is unavailable: pluvo-server 未能初始化 Runtime");
  EXPECT_TRUE(Is(current.error(), access::kErrUnavailable));
  EXPECT_EQ(Message(manager.CatalogProject(kManagerCtx, "comfyui")),
            "runtime is unavailable: pluvo-server 未能初始化 Runtime");
  // A release run twice gives the use back once: the change sees no use left.
  use->release();
  use->release();
  // A change is granted only when nothing is counted, so its success shows that the use above was
  // given back.
  Result<access::RuntimeUse> change = manager.BeginWorkspaceChange(kManagerCtx);
  PLUVO_ASSERT_OK(change);
  change->release();
}

// Walks one manager through the stages of a workspace change: refused because something is held,
// checking, failed at the second look, granted, and released. Each stage relies on the one before
// having released everything it took.
TEST(ManagerTest, AdmissionFollowsTheStateOfAWorkspaceChange) {
  Manager manager(nullptr, nullptr);
  // The answer of the first look, which also covers a change already under way. The second look
  // answers with a shorter text, so the two can be told apart below.
  const std::string busy_now = "runtime is busy: 请先等待当前 Runtime、生成或登录操作结束";

  // Anything admitted refuses a change.
  {
    auto use_result = manager.BeginRuntimeUse(kManagerCtx);
    PLUVO_ASSERT_OK(use_result);
    access::RuntimeUse use = *use_result;
    Result<access::RuntimeUse> change = manager.BeginWorkspaceChange(kManagerCtx);
    EXPECT_EQ(Message(change), busy_now);
    EXPECT_TRUE(Is(change.error(), kErrBusy));
    use.release();
  }
  {
    auto lease_result = manager.BeginWorkspaceUse(kManagerCtx);
    PLUVO_ASSERT_OK(lease_result);
    Release lease = *lease_result;
    EXPECT_EQ(Message(manager.BeginWorkspaceChange(kManagerCtx)), busy_now);
    lease();
  }

  // While the change checks, uses and plain leases pass but admissions do not; a use taken
  // then fails the change at its second look, and every flag is clear afterwards.
  std::vector<std::string> during_check;
  // Lives outside the callback so that the use taken during the check is still held when the
  // change looks a second time.
  access::RuntimeUse late_use;
  // The callback calls back into the manager from inside BeginWorkspaceChange, so the busy check
  // has to run at a point where these calls can complete. Each answer is recorded in order and
  // compared after the change returns.
  manager.SetWorkspaceBusyCheck([&](const Context&) -> Result<bool> {
    Result<Release> lease = manager.BeginWorkspaceUse(kManagerCtx);
    during_check.push_back("use " + Message(lease));
    // Given back at once, so the use taken below is the only thing left for the second look to
    // find.
    if (lease.ok()) (*lease)();
    during_check.push_back("admission " + Message(manager.BeginWorkspaceAdmission(kManagerCtx)));
    // A nested change is refused at its first look and so does not reach this callback again,
    // which would otherwise recurse without end.
    during_check.push_back("change " + Message(manager.BeginWorkspaceChange(kManagerCtx)));
    Result<access::RuntimeUse> use = manager.BeginRuntimeUse(kManagerCtx);
    during_check.push_back("runtime use " + Message(use));
    if (use.ok()) late_use = *use;
    // Answers "not busy", so the refusal below comes from the late use and not from this check.
    return false;
  });
  EXPECT_EQ(Message(manager.BeginWorkspaceChange(kManagerCtx)),
            "runtime is busy: 请先等待当前 Runtime 操作结束");
  EXPECT_EQ(during_check, (std::vector<std::string>{
                              "use (ok)", "admission runtime is busy: 正在切换安装位置，请稍后重试",
                              "change " + busy_now, "runtime use (ok)"}));
  // Without this release the use would still be counted, and the change below would be refused at
  // its first look.
  late_use.release();

  // A change that passes both looks holds the runtime alone until it is released.
  manager.SetWorkspaceBusyCheck(nullptr);
  auto change_result = manager.BeginWorkspaceChange(kManagerCtx);
  PLUVO_ASSERT_OK(change_result);
  access::RuntimeUse change = *change_result;
  // A granted change now shuts out runtime uses as well, which were still admitted while it was
  // only checking.
  EXPECT_EQ(Message(manager.BeginRuntimeUse(kManagerCtx)),
            "runtime is busy: 请先等待当前 Runtime 操作结束");
  EXPECT_EQ(Message(manager.BeginWorkspaceUse(kManagerCtx)),
            "runtime is busy: 正在切换安装位置，请稍后重试");
  EXPECT_EQ(Message(manager.BeginWorkspaceAdmission(kManagerCtx)),
            "runtime is busy: 正在切换安装位置，请稍后重试");
  EXPECT_EQ(Message(manager.BeginWorkspaceChange(kManagerCtx)), busy_now);
  change.release();
  auto admission_result = manager.BeginWorkspaceAdmission(kManagerCtx);
  PLUVO_ASSERT_OK(admission_result);
  Release admission = *admission_result;
  admission();
}

// An answer of true and a failing check both refuse the change, but with different kinds: one says
// the workspace cannot be changed now, the other that its state could not be determined.
TEST(ManagerTest, TheBusyCheckRefusesAChangeWithItsOwnKinds) {
  Manager manager(nullptr, nullptr);
  // Pairs what the check answers with the text and the error kind the change must then report.
  struct Case {
    Result<bool> answer;
    std::string want;
    Error kind;
  };
  const Case cases[] = {
      {true, "runtime workspace cannot be changed: 请先等待生成或登录操作结束", kErrCannotChange},
      {Error("coordinator offline"),
       "runtime is unavailable: 无法核对生成或登录状态: coordinator offline",
       access::kErrUnavailable},
  };
  for (const Case& c : cases) {
    // Captures c by reference, which holds because the check is replaced on the next turn and
    // cleared after the loop.
    manager.SetWorkspaceBusyCheck([&](const Context&) { return c.answer; });
    Result<access::RuntimeUse> change = manager.BeginWorkspaceChange(kManagerCtx);
    EXPECT_EQ(Message(change), c.want);
    if (!change.ok()) {
      EXPECT_TRUE(Is(change.error(), c.kind));
    }
    // The refused change released itself.
    auto admission_result = manager.BeginWorkspaceAdmission(kManagerCtx);
    // Admissions are refused for as long as a change is checking or held, so this grant shows that
    // the refused change left no flag behind.
    PLUVO_ASSERT_OK(admission_result);
    Release admission = *admission_result;
    admission();
  }
  // A workspace lease counts as outside work at the first look already.
  manager.SetWorkspaceBusyCheck(nullptr);
  auto lease_result = manager.BeginWorkspaceAdmission(kManagerCtx);
  PLUVO_ASSERT_OK(lease_result);
  Release lease = *lease_result;
  // No busy check is installed here, so the refusal can come only from the counted lease.
  EXPECT_EQ(Message(manager.BeginWorkspaceChange(kManagerCtx)),
            "runtime is busy: 请先等待当前 Runtime、生成或登录操作结束");
  lease();
}

// The first Close takes the runtime out and closes it; a later one repeats the stored result.
// Every kind of admission is refused afterwards.
TEST(ManagerTest, CloseReplacesAndClosesTheRuntimeOnceAndRefusesWhatFollows) {
  auto listed = std::make_shared<ListedRuntime>();
  // A failing close shows that the error reaches both callers and that the manager counts as
  // closed all the same.
  listed->close_error = Error("disk gone");
  Manager manager(nullptr, listed);
  // Read beforehand because only the step matters: the generation must rise by one over both
  // closes, not by one for each.
  const uint64_t before = manager.RuntimeGeneration();
  Error first = manager.Close(kManagerCtx);
  EXPECT_EQ(Message(first), "disk gone");
  EXPECT_EQ(Message(manager.Close(kManagerCtx)), "disk gone");
  EXPECT_EQ(listed->closes.load(), 1);
  EXPECT_EQ(manager.RuntimeGeneration(), before + 1);
  EXPECT_EQ(Message(manager.CurrentRuntime()),
            "runtime is unavailable: pluvo-server 未能初始化 Runtime");
  // Refusals by a closed manager have their own text, different from that of a manager that merely
  // has no runtime.
  const std::string closing = "runtime is unavailable: Runtime 正在关闭";
  EXPECT_EQ(Message(manager.BeginRuntimeUse(kManagerCtx)), closing);
  EXPECT_EQ(Message(manager.BeginWorkspaceAdmission(kManagerCtx)), closing);
  EXPECT_EQ(Message(manager.BeginWorkspaceUse(kManagerCtx)), closing);
  EXPECT_EQ(Message(manager.BeginWorkspaceChange(kManagerCtx)), closing);
}

// Surrounding white space is trimmed from the requested id, and the rest must equal a catalog id
// byte for byte.
TEST(ManagerTest, CatalogProjectMatchesTheTrimmedIdExactly) {
  auto listed = std::make_shared<ListedRuntime>();
  listed->projects = {{.id = "comfyui", .name = "ComfyUI"}, {.id = "other"}};
  Manager manager(nullptr, listed);
  // Two leading spaces and a trailing tab are removed, leaving "comfyui".
  auto found = manager.CatalogProject(kManagerCtx, "  comfyui\t");
  PLUVO_ASSERT_OK(found);
  EXPECT_EQ(found->second.name, "ComfyUI");
  // The result pairs the project with the runtime that listed it, so a caller goes on with that
  // same runtime.
  EXPECT_EQ(found->first.get(), listed.get());
  // Equals the project's name but differs from its id in case, so it is unknown: neither names nor
  // case folding count.
  auto other_case = manager.CatalogProject(kManagerCtx, "ComfyUI");
  EXPECT_EQ(Message(other_case), "runtime settings are invalid: 未知的本地生成项目");
  EXPECT_TRUE(Is(other_case.error(), access::kErrInvalid));
  listed->list_error = Error("catalog broken");
  auto failed = manager.CatalogProject(kManagerCtx, "comfyui");
  EXPECT_EQ(Message(failed), "runtime is unavailable: catalog broken");
  EXPECT_FALSE(Is(failed.error(), listed->list_error));  // printed, not wrapped
}

}  // namespace
}  // namespace pluvo::service::runtimemanager
