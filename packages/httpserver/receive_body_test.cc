// Bodies received as they arrive (Request::ReceiveBody), over real loopback sockets: no
// thread waits while the client sends, the pieces come in order and bounded, and the answer
// comes from done with what ended the body.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/httpserver/server.h"
#include "packages/httpserver/testing/process_threads.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;
using testing::TestServer;

// What one upload's handler saw of its body.
struct Received {
  std::mutex mu;
  std::string bytes;
  size_t pieces = 0;
  size_t largest = 0;
};

// Takes every body piece by piece and answers "<bytes> <pieces>" or the error; counts the
// pieces seen by every upload together.
class Uploads {
 public:
  explicit Uploads(ServerOptions options = {})
      : server_([this](Request& req, ResponseWriter& w) { Handle(req, w); }, options) {}
  int port() const { return server_.port(); }
  size_t pieces() const { return pieces_.load(); }
  int handler_returns() const { return returns_.load(); }
  int failed() const { return failed_.load(); }
  size_t largest_piece() {
    std::lock_guard lock(mu_);
    return largest_;
  }

 private:
  void Handle(Request& req, ResponseWriter& w) {
    if (req.Path() == "/ping") return w.Write("pong").Ignore();
    if (req.Path() == "/small") req.SetBodyLimit(1000);
    auto seen = std::make_shared<Received>();
    req.ReceiveBody(
        w,
        [this, seen](std::string_view piece) {
          std::lock_guard lock(seen->mu);
          seen->bytes.append(piece);
          ++seen->pieces;
          {
            std::lock_guard all(mu_);
            largest_ = std::max(largest_, piece.size());
          }
          ++pieces_;
          return Error();
        },
        [this, seen](const Error& err, Request&, ResponseWriter& w) {
          if (err) {
            ++failed_;
            w.WriteHeader(Is(err, ErrBodyTooLarge()) ? 413 : 400);
            w.Write(err.Message()).Ignore();
            return;
          }
          std::lock_guard lock(seen->mu);
          w.Write(std::to_string(seen->bytes.size()) + " " + seen->bytes.substr(0, 8)).Ignore();
        });
    ++returns_;
  }

  std::atomic<size_t> pieces_{0};
  std::atomic<int> returns_{0};
  std::atomic<int> failed_{0};
  std::mutex mu_;
  size_t largest_ = 0;
  TestServer server_;
};

std::string UploadHead(size_t length, std::string_view path = "/up") {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Clients that stopped sending halfway cost no thread: their handlers returned, the server
// has about as many threads as before, and other requests are answered meanwhile.
TEST(ReceiveBodyTest, ClientsThatStopSendingHalfwayHoldNoThread) {
  constexpr int kClients = 40;
  constexpr size_t kFirst = (1 << 20) + (100 << 10);
  constexpr size_t kBody = 2 << 20;
  ServerOptions options;
  options.max_workers = 4;
  Uploads uploads(options);
  // Workers, loops and the monitor are there before the uploads come.
  RawClient warm(uploads.port());
  ASSERT_TRUE(warm.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(warm.ReadUntil("pong", milliseconds(5000)).find("200 OK"), std::string::npos);
  const size_t before = testing::ProcessThreads();

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(uploads.port()));
    // Past what the server reads before the handler runs: the handler has taken over.
    ASSERT_TRUE(clients.back()->Send(UploadHead(kBody) +
                                     std::string(kFirst, static_cast<char>('a' + i % 26))));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return uploads.handler_returns() == kClients; },
                                      std::chrono::seconds(30)));
  EXPECT_LE(testing::ProcessThreads(), before + 4);
  RawClient other(uploads.port());
  ASSERT_TRUE(other.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(other.ReadUntil("pong", milliseconds(5000)).find("200 OK"), std::string::npos);

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->Send(std::string(kBody - kFirst, 'z')));
    const std::string want =
        std::to_string(kBody) + " " + std::string(8, static_cast<char>('a' + i % 26));
    std::string answer = clients[i]->ReadUntil(want, milliseconds(10000));
    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(want), std::string::npos) << answer;
  }
}

TEST(ReceiveBodyTest, DoneAnswersWithWhatEndedTheBody) {
  struct Case {
    std::string name;
    std::string request;
    bool hang_up;
    std::string want;  // in the answer; empty: none arrives
  };
  std::string chunked = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "c350\r\n" + std::string(50000, 'k') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::vector<Case> cases = {
      {"a large body in pieces", UploadHead(3 << 20) + std::string(3 << 20, 'p'), false,
       std::to_string(3 << 20) + " pppppppp"},
      {"chunked", chunked, false, "1000000 kkkkkkkk"},
      {"past the route's limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked"
       "\r\n\r\n7d0\r\n" +
           std::string(2000, 's') + "\r\n0\r\n\r\n",
       false, "413 Request"},
      {"declared past the limit", UploadHead(5000, "/small") + std::string(5000, 'd'), false,
       "413 Request"},
      {"the client leaves halfway", UploadHead(4 << 20) + std::string(3 << 19, 'h'), true, ""},
  };
  Uploads uploads;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(uploads.port());
    ASSERT_TRUE(client.Send(c.request));
    if (c.hang_up) {
      const size_t seen = uploads.pieces();
      const int failed = uploads.failed();
      ASSERT_TRUE(testsupport::Eventually([&] { return uploads.pieces() > seen; },
                                          std::chrono::seconds(10)));
      client.Close();
      // Its handler still hears of the end, to clean up.
      EXPECT_TRUE(testsupport::Eventually([&] { return uploads.failed() > failed; },
                                          std::chrono::seconds(10)));
      continue;
    }
    std::string answer = client.ReadUntil(c.want, milliseconds(10000));
    EXPECT_NE(answer.find(c.want), std::string::npos) << answer.substr(0, 300);
  }
  // Pieces stay about one read's size, however large the body.
  EXPECT_LE(uploads.largest_piece(), size_t{512} << 10);
}

}  // namespace
}  // namespace pluvo::httpserver
