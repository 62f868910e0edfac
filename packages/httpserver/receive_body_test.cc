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
#include "packages/httpserver/router.h"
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

// Routes whose handlers read their bodies whole: the router gathers a body still on its way
// before the handler runs, on the event loop, so Body() never waits on the client.
class WholeBodies {
 public:
  explicit WholeBodies(ServerOptions options = {}) : server_(Routes(), options) {}
  int port() const { return server_.port(); }
  int deferred() const { return deferred_.load(); }
  int stream_entered() const { return stream_entered_.load(); }

 private:
  Handler Routes() {
    router_.Use([this](Request& req, ResponseWriter& w, const Next& next) {
      if (!req.Header().Get("X-Deny").empty()) return w.WriteHeader(401);
      next();
      if (w.Deferred()) ++deferred_;
    });
    auto whole = [](Request& req, ResponseWriter& w) {
      if (req.Path() == "/lowered") req.SetBodyLimit(1 << 20);
      Result<std::string_view> body = req.Body();
      if (!body.ok()) {
        const Error& err = body.error();
        w.WriteHeader(Is(err, ErrBodyTooLarge()) ? 413 : Is(err, ErrBodyBudget()) ? 503 : 400);
        return;
      }
      w.Write(std::to_string(body->size()) + " " + std::string(body->substr(0, 8))).Ignore();
    };
    router_.Post("/json", whole, {.body_limit = 4 << 20});
    router_.Post("/lowered", whole);
    router_.Post(
        "/stream",
        [this](Request& req, ResponseWriter& w) {
          ++stream_entered_;
          auto size = std::make_shared<size_t>(0);
          req.ReceiveBody(
              w,
              [size](std::string_view piece) {
                *size += piece.size();
                return Error();
              },
              [size](const Error& err, Request&, ResponseWriter& w) {
                w.Write(err ? err.Message() : "streamed " + std::to_string(*size)).Ignore();
              });
        },
        {.receives_body = true});
    return router_.AsHandler();
  }

  Router router_;
  std::atomic<int> deferred_{0};
  std::atomic<int> stream_entered_{0};
  TestServer server_;
};

TEST(WholeBodyTest, ClientsThatStopSendingAWholeBodyHalfwayHoldNoThread) {
  constexpr int kClients = 40;
  constexpr size_t kFirst = (1 << 20) + (100 << 10);
  constexpr size_t kBody = 2 << 20;
  ServerOptions options;
  options.max_workers = 4;
  WholeBodies bodies(options);
  RawClient warm(bodies.port());
  ASSERT_TRUE(warm.Send(UploadHead(4, "/json") + "warm"));
  ASSERT_NE(warm.ReadUntil("4 warm", milliseconds(5000)).find("200 OK"), std::string::npos);
  const size_t before = testing::ProcessThreads();

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(bodies.port()));
    ASSERT_TRUE(clients.back()->Send(UploadHead(kBody, "/json") +
                                     std::string(kFirst, static_cast<char>('a' + i % 26))));
  }
  // Every request went past its middleware and left its body to the event loop.
  ASSERT_TRUE(testsupport::Eventually([&] { return bodies.deferred() == kClients; },
                                      std::chrono::seconds(30)))
      << bodies.deferred() << " of " << kClients;
  EXPECT_LE(testing::ProcessThreads(), before + 4);

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->Send(std::string(kBody - kFirst, 'z')));
    const std::string want =
        std::to_string(kBody) + " " + std::string(8, static_cast<char>('a' + i % 26));
    std::string answer = clients[i]->ReadUntil(want, milliseconds(10000));
    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer.substr(0, 200);
    EXPECT_NE(answer.find(want), std::string::npos) << answer.substr(0, 200);
  }
}

TEST(WholeBodyTest, GatheredBodiesKeepTheirRoutesLimitsAndAnswers) {
  struct Case {
    std::string name;
    std::string request;
    std::string want;  // in the answer
  };
  std::string chunked = "POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 40; ++i) chunked += "c350\r\n" + std::string(50000, 'k') + "\r\n";
  std::string chunked_over = chunked;
  for (int i = 0; i < 80; ++i) chunked_over += "c350\r\n" + std::string(50000, 'k') + "\r\n";
  chunked += "0\r\n\r\n";
  chunked_over += "0\r\n\r\n";
  // More than the server reads before the handler runs, and less than the body declared.
  const std::string start((1 << 20) + (100 << 10), 's');
  const std::vector<Case> cases = {
      {"past what is read ahead", UploadHead(3 << 20, "/json") + std::string(3 << 20, 'p'),
       std::to_string(3 << 20) + " pppppppp"},
      {"chunked", chunked, "2000000 kkkkkkkk"},
      {"chunked past the route's limit", chunked_over, "HTTP/1.1 413 "},
      {"declared past the route's limit", UploadHead(5 << 20, "/json") + start, "HTTP/1.1 413 "},
      {"past the limit the handler lowered",
       UploadHead(2 << 20, "/lowered") + std::string(2 << 20, 'l'), "HTTP/1.1 413 "},
      // Middleware answers before the body is gathered.
      {"refused by middleware",
       "POST /json HTTP/1.1\r\nHost: x\r\nX-Deny: 1\r\nContent-Length: " + std::to_string(3 << 20) +
           "\r\n\r\n" + start,
       "HTTP/1.1 401 "},
  };
  WholeBodies bodies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(bodies.port());
    ASSERT_TRUE(client.Send(c.request));
    std::string answer = client.ReadUntil(c.want, milliseconds(10000));
    EXPECT_NE(answer.find(c.want), std::string::npos) << answer.substr(0, 300);
  }

  // A route that receives its body itself runs while the body is still on its way.
  RawClient streamed(bodies.port());
  ASSERT_TRUE(streamed.Send(UploadHead(3 << 20, "/stream") + std::string(3 << 19, 's')));
  ASSERT_TRUE(testsupport::Eventually([&] { return bodies.stream_entered() == 1; },
                                      std::chrono::seconds(10)));
  ASSERT_TRUE(streamed.Send(std::string(3 << 19, 's')));
  const std::string want = "streamed " + std::to_string(3 << 20);
  EXPECT_NE(streamed.ReadUntil(want, milliseconds(10000)).find(want), std::string::npos);
}

// Gathered bodies are held in the server's budget for request bodies, as they arrive: past
// it a body is refused while its client is still sending, and what the answered ones held
// is given back.
TEST(WholeBodyTest, GatheredBodiesAreHeldWithinTheBodyBudget) {
  constexpr size_t kSent = 2 << 20;
  constexpr size_t kBody = kSent + (512 << 10);
  ServerOptions options;
  options.body_memory_budget = 6 << 20;
  WholeBodies bodies(options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(bodies.port()));
    ASSERT_TRUE(clients.back()->Send(UploadHead(kBody, "/json") + std::string(kSent, 'g')));
  }
  // More is on its way than the budget holds: one of them is turned away already.
  std::vector<std::string> answers(clients.size());
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        for (size_t i = 0; i < clients.size(); ++i) {
          answers[i] += clients[i]->ReadUntil("\r\n\r\n", milliseconds(20));
          if (answers[i].rfind("HTTP/1.1 503 ", 0) == 0) return true;
        }
        return false;
      },
      std::chrono::seconds(30)));

  const std::string whole = std::to_string(kBody) + " gggggggg";
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    if (!answers[i].empty()) continue;
    clients[i]->Send(std::string(kBody - kSent, 'g'));
    std::string answer = clients[i]->ReadUntil(whole, milliseconds(10000));
    EXPECT_TRUE(answer.find(whole) != std::string::npos || answer.rfind("HTTP/1.1 503 ", 0) == 0)
        << answer.substr(0, 200);
  }
  clients.clear();
  // Nothing is left held: a body as large as the budget allows is taken whole.
  RawClient later(bodies.port());
  ASSERT_TRUE(later.Send(UploadHead(4 << 20, "/json") + std::string(4 << 20, 'g')));
  const std::string want = std::to_string(4 << 20) + " gggggggg";
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        answers[0] += later.ReadUntil(want, milliseconds(100));
        return answers[0].find(want) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << answers[0].substr(0, 200);
}

}  // namespace
}  // namespace pluvo::httpserver
