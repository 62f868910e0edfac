// Test fixtures of agent tools: plug-in records whose manifests declare agent tools and a
// settings form, package directories holding the test tool executable, and a set of
// records standing in for the package manager that counts its leases.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/tool_plugins.h"

namespace pluvo::service::pluginstore::testing {

namespace tool_api = modelplugins::pluginapi;

// The same text stands under both languages, so a check on a title does not depend on the language
// picked.
inline tool_api::LocalizedText ToolFixtureText(const std::string& en) {
  return {{"en", en}, {"zh-CN", en}};
}

// The input schema is closed: it declares "query" as its one property and rules out additional
// ones.
inline tool_api::AgentTool FixtureTool(const std::string& id, const std::string& scope = "both",
                                       int64_t timeout_seconds = 30) {
  return {.id = id,
          .title = ToolFixtureText(id),
          .description = ToolFixtureText(id),
          .scope = scope,
          .input = {.type = "object",
                    .properties = {{"query", {.type = "string"}}},
                    .additional_properties = false},
          .timeout_seconds = timeout_seconds};
}

// An enabled, ready plug-in with the given tools and settings form in directory.
inline Installation ToolPluginRecord(const std::string& id, std::vector<tool_api::AgentTool> tools,
                                     std::vector<generationengine::pluginrpc::UIField> fields = {},
                                     const std::string& directory = "") {
  Installation record;
  record.manifest.schema_version = 4;
  record.manifest.id = id;
  record.manifest.version = "1.0.0";
  record.manifest.platform = "any";
  record.manifest.arch = "any";
  // Relative to the package directory; ToolPackageDir puts the executable at this same path.
  record.manifest.entrypoint = "bin/tool";
  tool_api::AgentToolsContribution section{.service = "agent-tools@1", .tools = std::move(tools)};
  record.manifest.contributions =
      tool_api::Contributions{.agent = tool_api::AgentContribution{.tools = section}};
  generationengine::pluginrpc::UI ui;
  ui.connection = "agent-tools";
  // Even an empty list is assigned, so by default the record has a form with no fields. A test
  // that wants no field list must reset it afterwards.
  ui.fields = std::move(fields);
  record.manifest.ui = ui;
  record.source = std::string(kSourceLocal);
  record.directory = directory;
  record.mode = std::string(kModeEnabled);
  record.state = std::string(kStateReady);
  return record;
}

// A package directory with the session tests' tool executable as bin/tool.
inline std::string ToolPackageDir(const testsupport::TempDir& dir, const std::string& name) {
  const std::filesystem::path package = dir.Join(name);
  std::filesystem::create_directories(package / "bin");
  // copy_file throws when the target already exists, so each name can be used once per directory.
  std::filesystem::copy_file(std::string(PLUVO_MODELPLUGINS_TESTDATA) + "/agent_tool.py",
                             package / "bin/tool");
  return package;
}

class FakeToolPlugins final : public ToolPlugins {
 public:
  FakeToolPlugins() { std::tie(control_ctx_, control_cancel_) = WithCancel(Context::Background()); }
  void Put(Installation record) {
    std::lock_guard lock(mu_);
    // The key is read before the record is moved from, because std::move only casts and the
    // assignment runs last. An existing record is replaced whole, while its lease count stays.
    records_[record.manifest.id] = std::move(record);
  }
  void SetExecutor(const std::string& id, std::shared_ptr<tool_api::ToolExecutor> executor) {
    std::lock_guard lock(mu_);
    executors_[id] = std::move(executor);
  }
  // Lookup answers this version instead, as if the plug-in was updated after the listing.
  void UpdateOnLookup(const std::string& id, const std::string& version) {
    std::lock_guard lock(mu_);
    updated_[id] = version;
  }
  // Ends the control context, after which Acquire refuses every plug-in. Leases already given out
  // stay counted until released.
  void Close() { control_cancel_(); }
  int Leases(const std::string& id) {
    std::lock_guard lock(mu_);
    // Indexing adds a zero entry for an id that was never leased, which is why this method is not
    // const.
    return leases_[id];
  }

  std::vector<Installation> List() const override {
    std::lock_guard lock(mu_);
    std::vector<Installation> out;
    for (const auto& [id, record] : records_) out.push_back(record);
    return out;
  }
  std::optional<Installation> Lookup(const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    Installation record = it->second;
    // Only the copy is changed, so List keeps the stored version: after UpdateOnLookup(id,
    // "2.0.0") a "1.0.0" record is listed as 1.0.0 but looked up as 2.0.0.
    if (auto updated = updated_.find(id); updated != updated_.end()) {
      record.manifest.version = updated->second;
    }
    return record;
  }
  Result<Release> Acquire(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end() || !it->second.Usable() || control_ctx_.Done()) {
      return ErrInstallFirst();
    }
    ++leases_[id];
    // Copies of the release share this flag, so running it again has no effect: with two leases,
    // releasing one of them twice leaves a count of 1, not 0. The release uses this object and
    // takes mu_, so it must run while the fake is alive and mu_ is not held.
    auto released = std::make_shared<std::once_flag>();
    return Release([this, id, released] {
      std::call_once(*released, [&] {
        std::lock_guard relock(mu_);
        --leases_[id];
      });
    });
  }
  Release LockPlugin(const std::string& id) override {
    std::shared_ptr<std::mutex> lock;
    {
      std::lock_guard guard(mu_);
      std::shared_ptr<std::mutex>& slot = plugin_locks_[id];
      if (!slot) slot = std::make_shared<std::mutex>();
      lock = slot;
    }
    // Waits only after mu_ is free. Waiting with it held would deadlock as soon as the plug-in
    // lock's holder called Lookup.
    lock->lock();
    // The captured pointer keeps the mutex alive. Unlike a lease, this release must run exactly
    // once, on the thread that took the lock.
    return [lock] { lock->unlock(); };
  }
  std::shared_ptr<tool_api::ToolExecutor> BuiltinExecutor(const std::string& id) const override {
    std::lock_guard lock(mu_);
    auto it = executors_.find(id);
    return it == executors_.end() ? nullptr : it->second;
  }
  Context ControlContext() const override { return control_ctx_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Installation> records_;
  std::map<std::string, std::string> updated_;
  std::map<std::string, std::shared_ptr<tool_api::ToolExecutor>> executors_;
  std::map<std::string, int> leases_;
  std::map<std::string, std::shared_ptr<std::mutex>> plugin_locks_;
  Context control_ctx_;
  CancelFunc control_cancel_;
};

}  // namespace pluvo::service::pluginstore::testing
