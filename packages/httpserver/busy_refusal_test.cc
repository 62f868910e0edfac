// Requests the server cannot take now are refused with 503 and Retry-After, and the server
// goes on: here when no thread can be started to run the handler. (Not under
// ThreadSanitizer, whose own mappings a limit on the address space would starve.)
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "packages/base/testing/no_room_for_threads.h"
#include "packages/httpserver/server.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;
using testing::TestServer;

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(BusyRefusalTest, ARequestWithoutAThreadToRunItIsRefusedAndTheServerGoesOn) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.Path() == "/hold") {
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    w.Write("served").Ignore();
  });
  // Serving, with its one worker busy: the next request needs a new thread.
  RawClient warm(server.port());
  ASSERT_TRUE(warm.Send(kGet));
  ASSERT_NE(warm.ReadUntil("served", milliseconds(5000)).find("200 OK"), std::string::npos);
  RawClient holder(server.port());
  ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  std::string refused;
  {
    testsupport::NoRoomForThreads limit(1 << 20);
    ASSERT_TRUE(limit.active());
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(kGet));
    refused = client.ReadAll(milliseconds(5000));
  }
  EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: "), std::string::npos) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_NE(holder.ReadUntil("served", milliseconds(5000)).find("200 OK"), std::string::npos);
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(kGet));
  EXPECT_NE(client.ReadUntil("served", milliseconds(5000)).find("HTTP/1.1 200 OK"),
            std::string::npos);
}

}  // namespace
}  // namespace pluvo::httpserver
