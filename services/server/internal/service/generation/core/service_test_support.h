// What the generation service tests share: a service over a task store on a real SQLite file
// and on the PostgreSQL test server, a write guard that refuses chosen projects, a workspace
// admission that counts its leases, a prompt library that runs a hook on each lookup, and the
// fake studio plug-in installed as a real child process whose requests are recorded, behind an
// operation gate the test can hold.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/tasks/testing/memory_store.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/service/generation/catalog/catalog_test_support.h"
#include "services/server/internal/service/generation/core/generation_service.h"
#include "services/server/internal/service/generationplugins/fake_studio_package.h"

namespace pluvo::service::generation::core::testing {

// Refuses writes into the projects it names, as a read-only project is refused.
class ProjectGuard {
 public:
  void ReadOnly(const std::string& project_id) {
    std::lock_guard lock(mu_);
    read_only_.insert(project_id);
  }
  GenerationService::ProjectWriteGuard Guard() {
    return [this](const Context&, std::string_view project_id) -> Error {
      std::lock_guard lock(mu_);
      if (read_only_.contains(std::string(project_id))) {
        return Error("project is read-only: " + std::string(project_id));
      }
      return Error();
    };
  }

 private:
  std::mutex mu_;
  std::set<std::string> read_only_;
};

// Counts the leases it hands out and gives back; refuses with refusal when one is set.
class CountingAdmission final : public WorkspaceAdmission {
 public:
  Result<WorkspaceLease> BeginWorkspaceAdmission(const Context&) override {
    if (refusal) return refusal;
    ++taken;
    return WorkspaceLease([this] { ++released; });
  }

  Error refusal;
  std::atomic<int> taken{0};
  std::atomic<int> released{0};
};

// Entries of one prompt, each lookup running the hook first.
class HookedPromptLibrary final : public inputs::PromptSource {
 public:
  Result<inputs::PromptEntry> Get(const Context&, std::string_view entry_id) override {
    if (hook) hook();
    return inputs::PromptEntry{.id = std::string(entry_id), .name = "Ink", .prompt = "ink wash"};
  }

  std::function<void()> hook;
};

// The service over the task store of the test's database, without plug-ins.
class GenerationServiceTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<tasks::Service>(
        std::make_shared<repository::generationstore::GenerationTaskRepository>(db_));
    service_ = std::make_unique<GenerationService>(NewGenerationService(Dependencies()));
    service_->SetProjectWriteGuard(guard_.Guard());
  }

  // The service's collaborators in these tests: every provider enabled, the test's task store
  // and a counting admission.
  GenerationServiceDependencies Dependencies(
      std::optional<media::MediaAssets> media = std::nullopt) {
    return {.policy = catalog::testing::AllBut(),
            .credentials = credentials_,
            .tasks = store_,
            .media_assets = std::move(media),
            .admission = admission_};
  }

  // A stored conversation of the scope.
  tasks::GenerationConversationRecord Conversation(const std::string& id,
                                                   const std::string& scope_id,
                                                   const std::string& kind = "image") {
    Result<tasks::GenerationConversationRecord> made =
        service_->Execution().CreateGenerationConversation(
            {.id = id, .scope_id = scope_id, .kind = kind, .title = "Conversation " + id});
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.ok() ? *made : tasks::GenerationConversationRecord{};
  }

  std::vector<tasks::GenerationTaskRecord> StoredTasks() {
    Result<std::vector<tasks::GenerationTaskRecord>> all = store_->List();
    EXPECT_TRUE(all.ok()) << all.error().Message();
    return all.ok() ? *all : std::vector<tasks::GenerationTaskRecord>{};
  }

  std::shared_ptr<catalog::testing::MemoryCredentials> credentials_ =
      std::make_shared<catalog::testing::MemoryCredentials>();
  ProjectGuard guard_;
  std::shared_ptr<CountingAdmission> admission_ = std::make_shared<CountingAdmission>();
  std::shared_ptr<tasks::Service> store_;
  std::unique_ptr<GenerationService> service_;
};

// The fake studio plug-in behind a recorder of its request lines, its asynchronous image
// route the catalog's default image route, installed into the service and started.
class FakeStudioServiceTest : public GenerationServiceTest {
 protected:
  void SetUp() override {
    GenerationServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    namespace fs = std::filesystem;
    fs::rename(package_.Executable(), package_.dir() + "/bin/real-plugin");
    fs::copy_file(fs::path(PLUVO_CORE_TESTDATA) / "recording-plugin", package_.Executable());
    ::chmod(package_.Executable().c_str(), 0700);
    PreferAsyncImageRoute();

    Result<generationengine::Plugin> plugin = package_.Plugin();
    PLUVO_ASSERT_OK(plugin);
    auto runtime = generationplugins::Runtime::NewDurable(
        std::make_shared<generationengine::tasks::testing::MemoryStore>(), nullptr,
        std::chrono::milliseconds(10), {*plugin}, {.operation_gate = operation_gate_});
    PLUVO_ASSERT_OK(runtime);
    runtime_ = std::shared_ptr<generationplugins::Runtime>(std::move(runtime).value());
    service_->SetGenerationPlugins(runtime_, Error());
    PLUVO_ASSERT_OK(service_->StartGenerationPlugins(ctx_));
  }
  void TearDown() override {
    package_.Touch("release");
    if (runtime_) {
      PLUVO_EXPECT_OK(service_->CloseGenerationPlugins(ctx_));
    }
    GenerationServiceTest::TearDown();
  }

  // Every request line the plug-in was given, of the method named.
  std::vector<nlohmann::json> Requests(const std::string& method) const {
    std::vector<nlohmann::json> found;
    std::istringstream lines(
        generationplugins::testing::ReadFakeFile(package_.Path("requests.log")));
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
      if (!request.is_discarded() && request.value("method", "") == method) {
        found.push_back(std::move(request));
      }
    }
    return found;
  }

  generationplugins::testing::FakeStudioPackage package_;
  std::shared_ptr<generationplugins::Runtime> runtime_;
  // Held exclusively, it stops every submission inside the runtime before the runtime stores
  // anything of it, with the coordinator's admission of the task still pending, as a change
  // of the plug-in host holds submissions in the application.
  std::shared_ptr<std::shared_mutex> operation_gate_ = std::make_shared<std::shared_mutex>();

 private:
  void PreferAsyncImageRoute() {
    const std::string path = package_.Path("manifest.json");
    nlohmann::ordered_json manifest =
        nlohmann::ordered_json::parse(generationplugins::testing::ReadFakeFile(path));
    for (auto& route : manifest["generation"]["catalog"]["routes"]) {
      if (route["id"] == generationplugins::testing::kFakeImageAsync) {
        route["defaultPriority"] = 1;
      }
    }
    std::ofstream(path) << manifest.dump(2);
  }
};

}  // namespace pluvo::service::generation::core::testing
