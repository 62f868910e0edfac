#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/pluginrpc/fake_plugin.h"
#include "packages/generationengine/pluginrpc/remote.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

using testing::FakePlugin;

// A stream's consumer may close it from another thread while its reader waits for a plug-in
// that says nothing: the reader must come back, and the stream stays ended.
TEST(StreamCloseTest, ClosingFromAnotherThreadStopsTheWaitingReader) {
  FakePlugin fake({}, R"py(
import time
open("started", "w").write("yes")
time.sleep(60)
)py");
  Remote remote(Client{.executable = fake.executable()}, ModelRoute{.id = "r", .provider = "gen"},
                std::nullopt, {});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Result<std::unique_ptr<TextStream>> stream =
        remote.GenerateTextStream(Context::Background(), {});
    PLUVO_ASSERT_OK(stream);
    std::thread closer([&] {
      testsupport::Eventually([&] { return !fake.File("started").empty(); });
      (void)(*stream)->Close();
    });
    const auto start = std::chrono::steady_clock::now();
    Result<TextStreamEvent> event = (*stream)->Recv();
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Closed before the read began: the end; during it: the read's error.
    if (event.ok()) {
      EXPECT_TRUE(event->done);
    }
    Result<TextStreamEvent> after = (*stream)->Recv();
    PLUVO_ASSERT_OK(after);
    EXPECT_TRUE(after->done);
    std::remove(fake.Path("started").c_str());
  }
}

}  // namespace
}  // namespace pluvo::generationengine::pluginrpc
