/*
 * Runs the credential service over an in-memory slot store with several threads at once. The tests
 * check that no write is lost from the revision, that a subscriber wakes on a write or on the end
 * of its context, and that the catalog can re-enter the service. Threads are joined before their
 * results are read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/credentials/credentials_test_support.h"
#include "services/server/internal/service/credentials/service.h"

namespace pluvo::service::credentials {
namespace {

// Slots in memory.
class MemorySlots final : public APIKeyStore {
 public:
  Error Clear(std::string_view slot) override {
    std::lock_guard lock(mu_);
    values_.erase(std::string(slot));
    return Error();
  }
  Result<StoredCredential> Get(std::string_view slot) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(slot));
    // An absent slot is a successful answer with an empty value, not an error.
    if (it == values_.end()) return StoredCredential{.value = "", .source = "none"};
    return StoredCredential{.value = it->second, .source = "settings"};
  }
  Error Set(std::string_view slot, std::string_view value) override {
    std::lock_guard lock(mu_);
    values_[std::string(slot)] = std::string(value);
    return Error();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

TEST(CredentialChangesTest, SubscribersFindTheLatestRevisionAndNeverHoldWriters) {
  Service service(std::make_shared<MemorySlots>(), nullptr);
  auto [changes, cancel] = service.SubscribeChanges();
  constexpr int kWriters = 4;
  constexpr int kWrites = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&service, w] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string slot = "slot-" + std::to_string(w);
        // Even turns set and odd turns clear the writer's own slot; both kinds of write raise the
        // revision.
        PLUVO_EXPECT_OK(i % 2 == 0 ? service.Set(slot, "v") : service.Clear(slot));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(service.Revision(), uint64_t{kWriters * kWrites});
  // Nobody received during the 4 * 50 = 200 writes, so the one pending change must carry revision
  // 200, with nothing queued behind it.
  std::optional<Change> change = changes->TryReceive();
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->revision, uint64_t{kWriters * kWrites});
  EXPECT_FALSE(changes->TryReceive().has_value());

  cancel();
  // The second call must do nothing, as the once flag is already spent.
  cancel();
  EXPECT_TRUE(changes->Closed());
  PLUVO_ASSERT_OK(service.Set("slot-0", "v"));
  EXPECT_FALSE(changes->TryReceive().has_value());
}

TEST(CredentialChangesTest, AWaitingSubscriberWakesOnAWriteOrItsContext) {
  Service service(std::make_shared<MemorySlots>(), nullptr);
  auto [changes, cancel] = service.SubscribeChanges();
  std::optional<Change> received;
  // The write may come before or after Receive starts waiting; a pending change serves both cases.
  // The init-capture gives the thread its own reference to the channel.
  std::thread reader([&, changes = changes] { received = changes->Receive(Context()); });
  PLUVO_ASSERT_OK(service.Set("a", "v"));
  reader.join();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->revision, 1u);

  auto [ctx, stop] = WithCancel(Context());
  // Revision 1 was already taken and no further write follows, so only stop() can end this wait.
  // received still holds the earlier change, so the check below also shows that it was
  // overwritten.
  std::thread waiter([&, changes = changes, ctx = ctx] { received = changes->Receive(ctx); });
  stop();
  waiter.join();
  EXPECT_FALSE(received.has_value());
  cancel();
}

TEST(CredentialChangesTest, TheCatalogMayCallBackIntoTheService) {
  Service service(std::make_shared<MemorySlots>(), nullptr);
  auto catalog = std::make_shared<testing::FakeCatalog>();
  catalog->SetGroups({testing::Group("p", {{.id = "p", .label = "P"}})});
  // Get takes the service's non-recursive mutex, so a catalog called under that mutex would
  // deadlock here.
  catalog->OnGroups([&] { (void)service.Get("p"); });
  service.SetCatalog(catalog);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        PLUVO_EXPECT_OK(service.SetAPIKey(Context(), "p", "sk-0123456789abcdef"));
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  // 4 threads of 20 writes each: storing the same value again still counts.
  EXPECT_EQ(service.Revision(), 80u);
}

}  // namespace
}  // namespace pluvo::service::credentials
