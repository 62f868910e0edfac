// What the agent tools tests share: an app-setting store over a map, a real runtime manager
// (without a runtime directory) admitting the service's runtime uses, and a pi home below a
// temporary directory.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "packages/base/env.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/tools/service.h"

namespace pluvo::service::runtimemanager::runtimetools::testing {

class MapSettings final : public access::AppSettingStore {
 public:
  Error ClearAppSetting(std::string_view key) override {
    std::lock_guard lock(mu_);
    values_.erase(std::string(key));
    return Error();
  }
  Result<std::pair<std::string, bool>> GetAppSetting(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::make_pair(std::string(), false);
    return std::make_pair(it->second, true);
  }
  Error SetAppSetting(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    values_[std::string(key)] = std::string(value);
    return Error();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A service with its pi home at <temp>/pi (not created) over a real manager.
struct ToolsFixture {
  explicit ToolsFixture(EnvLookup env = nullptr)
      : env(std::move(env)),
        settings(std::make_shared<MapSettings>()),
        manager(std::make_shared<Manager>(nullptr, nullptr)),
        pi_home(dir.Join("pi")) {
    Configure({.pi_home = pi_home});
  }
  ~ToolsFixture() { PLUVO_EXPECT_OK(manager->Close(Context::Background())); }

  // Replaces the service with one over the same settings, manager and environment.
  void Configure(AgentPaths paths) {
    service = std::make_shared<Service>(settings, manager, std::move(paths), env);
  }

  std::string McpJson() const { return pi_home + "/mcp.json"; }

  testsupport::TempDir dir;
  EnvLookup env;
  std::shared_ptr<MapSettings> settings;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<Service> service;
  std::string pi_home;
};

}  // namespace pluvo::service::runtimemanager::runtimetools::testing
