/*
 * Runs hosts with a single module "m" and checks what Export and LookupService do during its
 * start, after it and once the host has closed. RunModule uses the test's body as the start
 * function, so most exports happen inside that body, and results to be checked later go into
 * locals captured by reference. The last two tests need no host and call the internal functions
 * directly.
 */
#include "packages/kernel/service_export.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/kernel/errors.h"
#include "packages/kernel/host.h"
#include "packages/kernel/internal/registry/registry.h"

namespace pluvo::kernel {
namespace {

struct Settings {
  std::string name;
};
using SettingsPtr = std::shared_ptr<Settings>;
using Handler = std::function<int(int)>;

const ServiceKey<SettingsPtr> kSettingsKey = NewServiceKey<SettingsPtr>("pluvo.settings");

// Runs body as the start function of a module "m" that declares provides, on a host of
// its own, and returns the host (started, or stopped when the start failed).
Host RunModule(std::vector<ServiceID> provides,
               std::function<Error(const Context&, const ModuleContext&)> body,
               Error* start_err = nullptr) {
  Result<Host> host = NewHost(Context::Background(), "h");
  PLUVO_EXPECT_OK(host);
  PLUVO_EXPECT_OK(
      host->Register({.id = "m", .provides = std::move(provides), .start = std::move(body)}));
  // The error is not expected to be OK here: some tests make the start fail on purpose and look at
  // the host's state or at values their body saved.
  Error err = host->Start(Context::Background());
  if (start_err) *start_err = err;
  return *host;
}

TEST(ServiceExportTest, ExportedValueIsSeenFromEveryScopeUntilTheModuleStops) {
  auto settings = std::make_shared<Settings>(Settings{"main"});
  Scope module_scope;
  Host host = RunModule({"pluvo.settings"}, [&](const Context&, const ModuleContext& mc) {
    module_scope = mc.Scope();
    // The key is spelled with spaces around the id. The lease label and the later lookup through
    // kSettingsKey both use the trimmed id, so the two spellings name one service.
    Result<Lease> lease = Export(mc, NewServiceKey<SettingsPtr>(" pluvo.settings "), settings);
    if (!lease.ok()) return lease.error();
    EXPECT_EQ(lease->Label(), "export:pluvo.settings");
    return Error();
  });
  ASSERT_EQ(host.State(), HostState::kRunning);
  EXPECT_EQ(host.Snapshot().services, (std::vector<std::string>{"pluvo.settings"}));

  Result<Scope> deep = module_scope.Child("worker");
  PLUVO_ASSERT_OK(deep);
  // Nothing was exported on the worker scope itself, so the lookup has to fall back through its
  // ancestors.
  Result<SettingsPtr> found = LookupService(*deep, kSettingsKey);
  PLUVO_ASSERT_OK(found);
  // Compares addresses: the lookup hands out the same Settings object, not a copy of it.
  EXPECT_EQ(found->get(), settings.get());

  PLUVO_ASSERT_OK(host.Close(Context::Background()));
  // Closing the host closed the module's scope, whose export lease took the binding away.
  EXPECT_TRUE(host.Snapshot().services.empty());
}

TEST(ServiceExportTest, ExportLeaseIsReleasedBeforeEarlierResources) {
  // Starts as true, so the test also fails if the cleanup never runs.
  bool bound_during_release = true;
  Host host = RunModule({"pluvo.settings"}, [&](const Context&, const ModuleContext& mc) {
    Scope scope = mc.Scope();
    PLUVO_TRY(scope
                  .AddEffect("resource",
                             [&bound_during_release, scope](const Context&) {
                               // Leases close newest first. The export below is registered after
                               // this resource, so it is withdrawn before this cleanup runs, and
                               // nobody can look up a service whose resource is already being
                               // released.
                               bound_during_release = LookupService(scope, kSettingsKey).ok();
                               return Error();
                             })
                  .error());
    return Export(mc, kSettingsKey, std::make_shared<Settings>()).error();
  });
  PLUVO_ASSERT_OK(host.Close(Context::Background()));
  EXPECT_FALSE(bound_during_release);
}

TEST(ServiceExportTest, ClosingTheExportLeaseWithdrawsTheService) {
  Error lookup_after;
  Host host = RunModule({"pluvo.settings"}, [&](const Context&, const ModuleContext& mc) {
    Result<Lease> lease = Export(mc, kSettingsKey, std::make_shared<Settings>());
    if (!lease.ok()) return lease.error();
    PLUVO_TRY(lease->Close(Context::Background()));
    lookup_after = LookupService(mc.Scope(), kSettingsKey).error();
    // Withdrawn before the check: the module failed to export.
    return Error();
  });
  EXPECT_TRUE(Is(lookup_after, ErrServiceNotFound()));
  EXPECT_EQ(lookup_after.Message(), "service not found: pluvo.settings");
  // The body itself returned success. The host stopped because the declared id had no binding left
  // when the start function returned.
  EXPECT_EQ(host.State(), HostState::kStopped);
}

TEST(ServiceExportTest, RefusedExports) {
  struct Case {
    const char* name;
    std::function<Error(const ModuleContext&)> attempt;
    const Error& sentinel;
    std::string message;
  };
  const Case cases[] = {
      {"same id twice",
       [](const ModuleContext& mc) {
         (void)Export(mc, kSettingsKey, std::make_shared<Settings>());
         return Export(mc, kSettingsKey, std::make_shared<Settings>()).error();
       },
       ErrDuplicateService(), "duplicate service: pluvo.settings"},
      {"undeclared id",
       [](const ModuleContext& mc) {
         // RunModule declares only "pluvo.settings" for these cases, so this id is refused
         // whatever its value.
         return Export(mc, NewServiceKey<int>("pluvo.other"), 1).error();
       },
       ErrUndeclaredModuleExport(), "undeclared module export: module m cannot export pluvo.other"},
      {"null pointer",
       [](const ModuleContext& mc) { return Export(mc, kSettingsKey, nullptr).error(); },
       ErrInvalidArgument(),
       "invalid argument: service pluvo.settings: nil service value: pluvo.settings"},
      {"empty handler",
       [](const ModuleContext& mc) {
         // Reuses the declared id with another type, so the refusal is due to the empty function
         // and not to an undeclared export.
         return Export(mc, NewServiceKey<Handler>("pluvo.settings"), Handler()).error();
       },
       ErrInvalidArgument(),
       "invalid argument: service pluvo.settings: nil service value: pluvo.settings"},
      {"blank id",
       [](const ModuleContext& mc) { return Export(mc, NewServiceKey<int>("  "), 1).error(); },
       ErrInvalidArgument(), "invalid argument: service id is empty"},
      {"no module context",
       [](const ModuleContext&) { return Export(ModuleContext(), kSettingsKey, nullptr).error(); },
       ErrInvalidArgument(), "invalid argument: module context is nil"},
  };
  for (const Case& c : cases) {
    Error refused;
    // Starts as true, so a body that never reaches its lookup fails the check below.
    bool other_bound = true;
    // Only the "same id twice" case leaves "pluvo.settings" bound. In the others the start fails
    // for lack of the declared export, which does not matter here because refused and other_bound
    // are already set.
    Host host = RunModule({"pluvo.settings"}, [&](const Context&, const ModuleContext& mc) {
      // Saved instead of returned, so that the body goes on to the lookup.
      refused = c.attempt(mc);
      // Looks for the id that the undeclared case tries to export: a refused export must leave no
      // binding behind.
      other_bound = LookupService(mc.Scope(), NewServiceKey<int>("pluvo.other")).ok();
      return Error();
    });
    EXPECT_TRUE(Is(refused, c.sentinel)) << c.name;
    EXPECT_EQ(refused.Message(), c.message) << c.name;
    // Registry sentinels never leave the kernel.
    EXPECT_FALSE(Is(refused, internal::registry::ErrNilServiceValue())) << c.name;
    // The registry has its own duplicate sentinel. Callers are meant to match the kernel's
    // ErrDuplicateService instead.
    EXPECT_FALSE(Is(refused, internal::registry::ErrDuplicateServiceBinding())) << c.name;
    EXPECT_FALSE(other_bound) << c.name;
    (void)host.Close(Context::Background());
  }
}

TEST(ServiceExportTest, ExportAfterTheStartReturnedIsRefused) {
  ModuleContext kept;
  Host host =
      RunModule({"pluvo.settings", "pluvo.late"}, [&](const Context&, const ModuleContext& mc) {
        // Keeps a copy of the module context beyond the start call, to show that a copy does not
        // extend the right to export.
        kept = mc;
        return Export(mc, kSettingsKey, std::make_shared<Settings>()).error();
      });
  Error late;
  // "pluvo.late" is a declared id, so the refusal can only come from the start being over. The
  // join below comes before late is read.
  std::jthread worker([&] { late = Export(kept, NewServiceKey<int>("pluvo.late"), 1).error(); });
  worker.join();
  EXPECT_TRUE(Is(late, ErrInvalidLifecycleState()));
  EXPECT_EQ(late.Message(), "invalid lifecycle state: module m is no longer starting");
}

TEST(ServiceExportTest, TypedLookupRefusesAValueOfAnotherType) {
  Scope scope;
  Host host = RunModule({"pluvo.settings"}, [&](const Context&, const ModuleContext& mc) {
    scope = mc.Scope();
    return Export(mc, kSettingsKey, std::make_shared<Settings>()).error();
  });
  // The id is bound and only the type differs, so the answer is an invalid argument and not a
  // missing service.
  Result<std::string> wrong = LookupService(scope, NewServiceKey<std::string>("pluvo.settings"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(Is(wrong.error(), ErrInvalidArgument()));
  EXPECT_EQ(wrong.error().Message(),
            "invalid argument: service pluvo.settings: value is not of the key's type");

  Result<SettingsPtr> missing = LookupService(scope, NewServiceKey<SettingsPtr>("pluvo.none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrServiceNotFound()));
  // Both namespaces have an ErrServiceNotFound; only the kernel's may match.
  EXPECT_FALSE(Is(missing.error(), internal::registry::ErrServiceNotFound()));

  EXPECT_EQ(LookupService(Scope(), kSettingsKey).error().Message(),
            "invalid argument: scope is nil");
  // The blank id trims to nothing, which leaves the gap after "service" in the message. Here the
  // registry rejects the id, while Export reports "service id is empty" for the same key.
  EXPECT_EQ(LookupService(scope, NewServiceKey<int>(" ")).error().Message(),
            "invalid argument: service : invalid service id");
  (void)host.Close(Context::Background());
}

TEST(ServiceExportTest, IsolatedChildDoesNotSeeTheParentsService) {
  Scope scope;
  Host host = RunModule({"pluvo.settings"}, [&](const Context&, const ModuleContext& mc) {
    scope = mc.Scope();
    return Export(mc, kSettingsKey, std::make_shared<Settings>()).error();
  });
  // The isolated id has spaces around it and still matches the trimmed binding. The null option in
  // the list is skipped.
  Result<Scope> isolated =
      scope.Child("sandbox", {WithIsolatedServices({" pluvo.settings "}), nullptr});
  Result<Scope> sibling = scope.Child("open");
  PLUVO_ASSERT_OK(isolated);
  PLUVO_ASSERT_OK(sibling);
  EXPECT_TRUE(Is(LookupService(*isolated, kSettingsKey).error(), ErrServiceNotFound()));
  // The sibling has no isolation and still finds the service, so the miss above is due to the
  // option and not to a lost binding.
  PLUVO_EXPECT_OK(LookupService(*sibling, kSettingsKey));
  (void)host.Close(Context::Background());
}

TEST(ServiceExportTest, RegistryErrorsTranslateToKernelErrors) {
  const Error other = Error("disk gone");
  Error translated = internal::TranslateRegistryError("pluvo.x", other);
  EXPECT_EQ(translated.Message(), "accessing service pluvo.x: disk gone");
  // An error that is none of the registry's sentinels is wrapped, not replaced, so its cause stays
  // matchable.
  EXPECT_TRUE(Is(translated, other));
  Error duplicate = internal::TranslateRegistryError(
      " pluvo.x ", Errorf("%w: pluvo.x", internal::registry::ErrDuplicateServiceBinding()));
  EXPECT_TRUE(Is(duplicate, ErrDuplicateService()));
  // The incoming text already ends in the id. Translation drops that text and builds a new message
  // from the trimmed id, so the id appears once and without spaces.
  EXPECT_EQ(duplicate.Message(), "duplicate service: pluvo.x");
}

TEST(ServiceExportTest, ExportToAClosedOwnerIsRefused) {
  Result<Scope> owner = NewScope(Context::Background(), "owner");
  PLUVO_ASSERT_OK(owner);
  // Fetched before the close and held here, so its contents can still be inspected afterwards.
  auto registry = owner->ServiceRegistry();
  PLUVO_ASSERT_OK(owner->Close(Context::Background()));
  Result<Lease> lease = internal::ProvideToRegistry(*owner, registry, "pluvo.a",
                                                    internal::registry::ServiceValue::Of(1));
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error().Message(), "scope is closed: owner");
  // No lease was made, so nothing could undo a binding later; the refusal must therefore leave the
  // registry empty.
  EXPECT_TRUE(registry->LocalIDs().empty());
  EXPECT_EQ(internal::ProvideToRegistry(Scope(), registry, "pluvo.a",
                                        internal::registry::ServiceValue::Of(1))
                .error()
                .Message(),
            "invalid argument: service owner is unavailable");
}

}  // namespace
}  // namespace pluvo::kernel
