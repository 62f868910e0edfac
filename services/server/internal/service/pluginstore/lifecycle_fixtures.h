// Test fixture of the plug-in lifecycle: a package manager over a temporary directory,
// bound to an activation that succeeds and a retirement whose answer the test sets, with
// the local echo package installed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore::testing {

inline constexpr char kEchoID[] = "local.echo";

class LifecycleHarness {
 public:
  // seed writes files into the package root before the package manager starts.
  explicit LifecycleHarness(std::string catalog_url = "",
                            const std::function<void(const std::string& root)>& seed = {}) {
    if (seed) seed(Root());
    service_ = NewRegistry(dir_.path(), catalog_url, false, {});
    Error bound = service_->Bind([](const Installation&) { return Error(); });
    EXPECT_FALSE(bound) << bound.Message();
    service_->BindRetirement([this](const Context&, const Installation& record) -> Result<bool> {
      std::lock_guard lock(mu_);
      retired_.push_back(record.manifest.id + ":" + record.mode);
      if (retire_error_) return retire_error_;
      return retire_answer_;
    });
  }

  Service& service() { return *service_; }
  std::string Root() const { return dir_.Join(".quorvel-pluvo/model-plugins"); }

  Error InstallEcho() { return service_->InstallLocal(WriteZip(LocalEchoEntries()), true).error(); }

  // One drain step, holding the plug-in's mutation lock as the queue does.
  Result<bool> DrainOnce(const std::string& id) {
    Release unlock = service_->LockPlugin(id);
    Result<bool> step = service_->Drain(Context::Background(), id);
    unlock();
    return step;
  }

  std::string Mode(const std::string& id) const {
    std::optional<Installation> record = service_->Lookup(id);
    return record ? record->mode : "(none)";
  }

  // The names below .retained/.
  std::vector<std::string> Retained() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Root() + "/.retained", ec)) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  void SetRetireAnswer(bool retired, Error err = Error()) {
    std::lock_guard lock(mu_);
    retire_answer_ = retired;
    retire_error_ = err;
  }

  std::vector<std::string> RetireCalls() {
    std::lock_guard lock(mu_);
    return retired_;
  }

 private:
  testsupport::TempDir dir_;
  std::mutex mu_;
  bool retire_answer_ = true;
  Error retire_error_;
  std::vector<std::string> retired_;
  // Last: it is closed and destroyed first, while the retirement above still exists.
  std::unique_ptr<Service> service_;
};

}  // namespace pluvo::service::pluginstore::testing
