// Concurrent writes of one scope and reads of others through account-bound copies that
// share one lock.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/generation/preferences/service.h"

namespace pluvo::service::generation::preferences {
namespace {

using repository::generationstore::GenerationPreferenceRepository;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;
using repository::projects::testing::TestEngine;

// Both tests need settings and project rows reachable through one service, so the fixture holds a
// second handle, settings_db_, beside the base fixture's db_.
class PreferenceWritersTest : public repository::generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the lines below would go on with a database that may not be open.
    if (IsSkipped() || HasFatalFailure()) return;
    settings_db_ = db_;
    if (GetParam() == TestEngine::kSQLite) {
      auto db = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
      PLUVO_ASSERT_OK(db);
      settings_db_ = *db;
      PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *settings_db_));
    }
    AddProject("project-a1");
  }
  void TearDown() override {
    // Only the separate SQLite handle is closed here; when both pointers name one database, it is
    // left to the base fixture.
    if (settings_db_ && settings_db_ != db_) {
      PLUVO_EXPECT_OK(settings_db_->Close());
    }
    settings_db_.reset();
    GenerationDatabaseTest::TearDown();
  }
  std::shared_ptr<sqldb::DB> settings_db_;
};

TEST_P(PreferenceWritersTest, EveryWriteOfOneScopeSucceedsAndTheFirstCreationTimeStays) {
  Service service(GenerationPreferenceRepository(settings_db_, false),
                  GenerationPreferenceRepository(db_, true));
  const auto first =
      service.UpsertPreference(ctx_, "project-project-a1", {{"image", "f0"}}, {}, {}, {}, "");
  PLUVO_ASSERT_OK(first);
  // As stored: PostgreSQL keeps microseconds.
  const auto before = service.GetPreference(ctx_, "project-project-a1");
  PLUVO_ASSERT_OK(before);
  constexpr int kWriters = 6;
  constexpr int kWrites = 10;
  // Thread w touches only slot w and the vector keeps its size while threads run, so the slots
  // need no lock.
  std::vector<Error> errors(kWriters);
  {
    // A jthread joins in its destructor, so the end of this block waits for all six threads before
    // errors is read.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        // Even threads write through a plain copy and odd ones read another scope through an
        // account-bound copy: 30 upserts run beside 30 reads.
        const Service view = w % 2 == 0 ? service : service.ForAccount("");
        // The loop stops at the first error, so a later success cannot overwrite it.
        for (int i = 0; i < kWrites && !errors[w]; ++i) {
          const std::string family = "f" + std::to_string(w) + "-" + std::to_string(i);
          if (w % 2 == 0) {
            errors[w] = view.UpsertPreference(ctx_, "project-project-a1", {{"image", family}}, {},
                                              {}, {}, "")
                            .error();
          } else {
            errors[w] = view.GetPreference(ctx_, "agent:video").error();
          }
        }
      });
    }
  }
  for (const Error& err : errors) PLUVO_EXPECT_OK(err);
  auto stored = service.GetPreference(ctx_, "project-project-a1");
  PLUVO_ASSERT_OK(stored);
  EXPECT_EQ(stored->created_at, before->created_at);
  // Every write uses the key "image", so one family remains whichever thread finishes last.
  EXPECT_EQ(stored->family_ids.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, PreferenceWritersTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::preferences
