#include "packages/httpserver/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;
using testing::TestServer;

// Blocks handlers until released, and counts how many wait at once.
class HandlerGate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  bool WaitInside(int n, milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int peak_ = 0;
  bool open_ = false;
};

Handler Text(std::string body, int status = 200) {
  return [body, status](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(status);
    w.Write(body).Ignore();
  };
}

TEST(ServerTest, AnswersWithLengthDateAndKeepsTheConnection) {
  TestServer server(Text("hello"));
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  // Two requests in one send: the second must be answered on the same connection.
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = client.ReadUntil("hello", milliseconds(2000));
  std::string second = client.ReadUntil("hello", milliseconds(2000));
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("Content-Length: 5\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Date: "), std::string::npos) << first;
  EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
}

TEST(ServerTest, HonoursConnectionCloseAndHttp10) {
  TestServer server(Text("x"));
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string answer = client.ReadAll(milliseconds(2000));
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(client.ClosedByPeer(milliseconds(100)));
  }
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
    std::string answer = client.ReadAll(milliseconds(2000));
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    EXPECT_TRUE(client.ClosedByPeer(milliseconds(100)));
  }
}

TEST(ServerTest, HeadAnswersCarryNoBody) {
  TestServer server([](Request& req, ResponseWriter& w) {
    w.Header().Set("Content-Length", "42");
    if (req.Method() != "HEAD") w.Write(std::string(42, 'x')).Ignore();
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head = client.ReadUntil("\r\n\r\n", milliseconds(2000));
  EXPECT_NE(head.find("Content-Length: 42\r\n"), std::string::npos) << head;
  // Right after the HEAD answer's blank line comes the GET answer, not a body.
  std::string next = client.ReadUntil("\r\n\r\n", milliseconds(2000));
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK", 0), 0u) << next;
}

TEST(ServerTest, HeaderValuesCannotStartFieldsOfTheirOwn) {
  TestServer server([](Request&, ResponseWriter& w) {
    w.Header().Set("X-Echo", "a\r\nSet-Cookie: stolen=1");
    w.Header().Set("Bad Name", "v");
    w.Write("BODYEND").Ignore();
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answer = client.ReadUntil("BODYEND", milliseconds(2000));
  EXPECT_EQ(answer.find("\r\nSet-Cookie"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Bad Name"), std::string::npos) << answer;
  EXPECT_NE(answer.find("X-Echo: a  Set-Cookie: stolen=1\r\n"), std::string::npos) << answer;
}

TEST(ServerTest, LongHandlersNeverStarveOtherClients) {
  // More waiting handlers than any fixed pool would hold: each connection has a thread.
  constexpr int kWaiting = 40;
  HandlerGate gate;
  TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.Path() == "/wait") gate.Enter();
    w.Write("done").Ignore();
  });
  std::vector<std::jthread> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(10);
      client.Get("/wait");
    });
  }
  ASSERT_TRUE(gate.WaitInside(kWaiting, milliseconds(5000)));
  httplib::Client quick("127.0.0.1", server.port());
  auto res = quick.Get("/quick");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");
  gate.Open();
}

TEST(ServerTest, BoundsOpenConnections) {
  ServerOptions options;
  options.max_connections = 2;
  HandlerGate gate;
  TestServer server(
      [&](Request&, ResponseWriter& w) {
        gate.Enter();
        w.Write("done").Ignore();
      },
      options);
  std::atomic<int> answered{0};
  std::vector<std::jthread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(10);
      // These clients close after each answer, so no connection is ever kept alive: while
      // its request is on its way a new connection finds only fresh ones idle and a full
      // table still closes one, as it does to silent ones. The client then asks again.
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto res = client.Get("/")) {
          answered.fetch_add(1);
          break;
        }
      }
    });
  }
  ASSERT_TRUE(gate.WaitInside(2, milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(gate.peak(), 2);
  gate.Open();
  clients.clear();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(gate.peak(), 2);
}

// The grace period ends when the test says so, once the quick request's answer has reached its
// client: the shutdown waits for that request, then cuts the one that would never end.
TEST(ServerTest, ShutdownWaitsForRequestsThenForcesTheRest) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> stuck_in{false};
  HandlerGate quick_gate;
  TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.Path() == "/quick") {
      quick_gate.Enter();
      w.Write("finished").Ignore();
      return;
    }
    stuck_in = true;
    // Waits until the server gives up on it.
    req.Context().WaitFor(std::chrono::seconds(60));
    cancelled = req.Context().Done();
  });
  std::atomic<bool> quick_answered{false};
  std::string quick_body;
  std::jthread quick([&] {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(60);
    if (auto res = client.Get("/quick")) quick_body = res->body;
    quick_answered = true;
  });
  std::jthread stuck([&] {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(60);
    client.Get("/stuck");
  });
  ASSERT_TRUE(quick_gate.WaitInside(1, milliseconds(10000)));
  PLUVO_ASSERT_EVENTUALLY(stuck_in.load());

  auto [grace, end_grace] = WithCancel(Context::Background());
  std::atomic<bool> stopped{false};
  std::jthread release([&] {
    // The quick request ends once the shutdown has begun (new connections are refused from
    // then on); the grace period ends after its answer arrived, whatever went wrong before.
    EXPECT_TRUE(testsupport::Eventually([&] { return !RawClient(server.port()).connected(); }));
    quick_gate.Open();
    EXPECT_TRUE(
        testsupport::Eventually([&] { return quick_answered.load(); }, std::chrono::seconds(60)));
    // A shutdown that waits for one busy request does not end while the other still runs.
    EXPECT_FALSE(stopped.load());
    EXPECT_FALSE(cancelled.load());
    end_grace();
  });
  EXPECT_FALSE(server.Stop(grace));
  stopped = true;
  release.join();
  EXPECT_TRUE(cancelled.load());
  quick.join();
  EXPECT_EQ(quick_body, "finished");
}

TEST(ServerTest, ShutdownClosesIdleKeptAliveConnectionsAtOnce) {
  TestServer server(Text("x"));
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  client.ReadUntil("\r\n\r\nx", milliseconds(2000));
  auto start = std::chrono::steady_clock::now();
  // A grace of ten minutes: a shutdown that waited for the idle connection would sit it out,
  // far past the bound below.
  EXPECT_FALSE(server.Stop(std::chrono::minutes(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(client.ClosedByPeer(milliseconds(10000)));
}

TEST(ServerTest, RefusesAPortThatIsTaken) {
  TestServer first(Text("x"));
  Server second(Text("y"));
  Result<int> port = second.Bind("127.0.0.1", first.port());
  EXPECT_FALSE(port.ok());
}

TEST(ServerTest, ServeAfterShutdownReturnsAtOnce) {
  Server server(Text("x"));
  ASSERT_TRUE(server.Bind("127.0.0.1", 0).ok());
  EXPECT_FALSE(server.Shutdown(Context::Background()));
  EXPECT_FALSE(server.Serve());
}

TEST(ServerTest, AServerThatCouldNotSetUpFailsBindAndShutsDownQuietly) {
  // In a child process: it runs out of file descriptors on purpose.
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &limit);
        while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
        }
        Server server(Text("x"));
        if (server.Bind("127.0.0.1", 0).ok()) _exit(2);
        _exit(server.Shutdown(Context::Background()) ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

struct BodyCase {
  std::string name;
  std::string request;  // after the request line and Host
  int64_t limit;
  std::string want;  // body seen, or the error text
};

TEST(ServerTest, ReadsBodiesWithinTheirLimit) {
  const std::vector<BodyCase> cases = {
      {"length", "Content-Length: 5\r\n\r\nhello", 100, "hello"},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", 100,
       "hello"},
      {"declared too long", "Content-Length: 11\r\n\r\nhello world", 10,
       "http: request body too large"},
      {"chunked too long",
       "Transfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n", 10,
       "http: request body too large"},
      {"no length means no body", "\r\n", 10, ""},
  };
  for (const BodyCase& c : cases) {
    ServerOptions options;
    options.default_body_limit = static_cast<size_t>(c.limit);
    TestServer server(
        [](Request& req, ResponseWriter& w) {
          Result<std::string_view> body = req.Body();
          w.Write(body.ok() ? std::string(*body) : body.error().Message()).Ignore();
        },
        options);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + c.request));
    std::string answer = client.ReadAll(milliseconds(1500));
    size_t body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << c.name << ": " << answer;
    EXPECT_EQ(answer.substr(body_at + 4), c.want) << c.name;
  }
}

TEST(ServerTest, UnreadBodiesAreDrainedOrCloseTheConnection) {
  TestServer server(Text("ok"));
  {
    RawClient client(server.port());
    // A small unread body is skipped: the next request on the connection is answered.
    ASSERT_TRUE(
        client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
                    "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(client.ReadUntil("ok", milliseconds(2000)).find("200 OK"), std::string::npos);
    EXPECT_NE(client.ReadUntil("ok", milliseconds(2000)).find("200 OK"), std::string::npos);
  }
  {
    RawClient client(server.port());
    // A GET body is never read by the parser: the connection cannot carry on.
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"));
    std::string answer = client.ReadAll(milliseconds(2000));
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(client.ClosedByPeer(milliseconds(100)));
  }
}

// A handler that answers before reading the body (a refused header, a wrong content type)
// leaves the client sending it: the server reads the rest and drops it, so the client reads
// the answer instead of a reset, and within the bound the connection carries the next one.
TEST(ServerTest, AnAnswerGivenBeforeTheBodyReachesAClientStillSendingIt) {
  struct Case {
    std::string name;
    std::string head;  // after the request line and Host
    std::string body;
    bool kept;  // the connection carries a next request
  };
  const std::string four_mib(4 << 20, 'b');
  std::string chunked;
  for (int i = 0; i < 48; ++i) chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::vector<Case> cases = {
      {"4 MiB declared", "Content-Length: " + std::to_string(four_mib.size()) + "\r\n\r\n",
       four_mib, true},
      {"3 MiB in chunks", "Transfer-Encoding: chunked\r\n\r\n", chunked, true},
      {"16 MiB declared, past what is dropped",
       "Content-Length: " + std::to_string(16 << 20) + "\r\n\r\n", std::string(16 << 20, 'd'),
       false},
  };
  TestServer server(Text("refused", 400));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    std::atomic<bool> sent{false};
    std::thread sender(
        [&] { sent = client.Send("POST / HTTP/1.1\r\nHost: x\r\n" + c.head + c.body); });
    std::string answer = client.ReadUntil("refused", milliseconds(10000));
    EXPECT_NE(answer.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << answer;
    sender.join();
    if (!c.kept) {
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
      continue;
    }
    EXPECT_TRUE(sent.load());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(client.ReadUntil("refused", milliseconds(5000)).find("HTTP/1.1 400"),
              std::string::npos);
  }
}

TEST(ServerTest, BoundsTheRequestHead) {
  ServerOptions options;
  options.max_header_bytes = 4096;
  TestServer server(Text("ok"), options);
  RawClient client(server.port());
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 200; ++i)
    head += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'a') + "\r\n";
  client.Send(head + "\r\n");
  std::string answer = client.ReadAll(milliseconds(2000));
  EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_TRUE(client.ClosedByPeer(milliseconds(100)));
}

TEST(ServerTest, StreamsWithChunksOrDeclaredLength) {
  TestServer server([](Request& req, ResponseWriter& w) {
    if (req.Path() == "/fixed") w.Header().Set("Content-Length", "6");
    w.Write("abc").Ignore();
    w.Flush().Ignore();
    w.Write("def").Ignore();
  });
  httplib::Client client("127.0.0.1", server.port());
  auto chunked = client.Get("/chunked");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "abcdef");
  EXPECT_EQ(chunked->get_header_value("Transfer-Encoding"), "chunked");
  auto fixed = client.Get("/fixed");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->body, "abcdef");
  EXPECT_EQ(fixed->get_header_value("Content-Length"), "6");
}

TEST(ServerTest, StreamedAnswersKeepTheirDeclaredLength) {
  std::atomic<bool> overflow_refused{false};
  TestServer server([&](Request& req, ResponseWriter& w) {
    w.Header().Set("Content-Length", "10");
    if (req.Path() == "/short") {
      w.Write("12345").Ignore();
      w.Flush().Ignore();
      return;
    }
    w.Flush().Ignore();
    overflow_refused = static_cast<bool>(w.Write("123456789012"));
  });
  {
    RawClient client(server.port());
    ASSERT_TRUE(
        client.Send("GET /long HTTP/1.1\r\nHost: x\r\n\r\nGET /long HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string first = client.ReadUntil("1234567890", milliseconds(2000));
    EXPECT_NE(first.find("\r\n\r\n1234567890"), std::string::npos) << first;
    // The framing held: the second answer follows on the same connection.
    std::string second = client.ReadUntil("1234567890", milliseconds(2000));
    EXPECT_EQ(second.rfind("HTTP/1.1 200 OK", 0), 0u) << second;
    EXPECT_TRUE(overflow_refused.load());
  }
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer = client.ReadAll(milliseconds(2000));
    EXPECT_NE(answer.find("\r\n\r\n12345"), std::string::npos) << answer;
    // Five bytes short of the promise: the connection cannot carry another answer.
    EXPECT_TRUE(client.ClosedByPeer(milliseconds(100)));
  }
}

// A body far beyond the buffer, written at once or after a small part, goes out as one
// chunk (or raw within a declared length), byte for byte, and the connection carries on.
TEST(ServerTest, LargeWritesStreamWhole) {
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  big += "|end of body|";  // the only place the reads below stop at
  TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.Path() == "/small") return w.Write("ok").Ignore();
    if (req.Path().starts_with("/fixed")) {
      w.Header().Set("Content-Length", std::to_string(big.size()));
    }
    if (req.Path() == "/after") w.Write("head-").Ignore();
    if (req.Path().ends_with("-pieces")) {
      // The same body given in pieces held elsewhere goes out exactly as the whole would.
      const std::string_view all(big);
      const std::string_view pieces[] = {all.substr(0, 10), all.substr(10, 200 * 1024),
                                         all.substr(10 + 200 * 1024)};
      if (req.Path().ends_with("-last-pieces")) return w.WriteLastPieces(pieces).Ignore();
      return w.WritePieces(pieces).Ignore();
    }
    w.Write(big).Ignore();
  });
  auto hex = [](size_t n) {
    char digits[20];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, n, 16).ptr);
  };
  struct Case {
    std::string path;
    std::string framing;  // a header line of the head
    std::string body;     // what follows the head
  } cases[] = {
      {"/once", "Transfer-Encoding: chunked\r\n", hex(big.size()) + "\r\n" + big + "\r\n0\r\n\r\n"},
      {"/after", "Transfer-Encoding: chunked\r\n",
       hex(big.size() + 5) + "\r\nhead-" + big + "\r\n0\r\n\r\n"},
      {"/fixed", "Content-Length: " + std::to_string(big.size()) + "\r\n", big},
      {"/once-pieces", "Transfer-Encoding: chunked\r\n",
       hex(big.size()) + "\r\n" + big + "\r\n0\r\n\r\n"},
      {"/fixed-pieces", "Content-Length: " + std::to_string(big.size()) + "\r\n", big},
      {"/once-last-pieces", "Transfer-Encoding: chunked\r\n",
       hex(big.size()) + "\r\n" + big + "\r\n0\r\n\r\n"},
      {"/fixed-last-pieces", "Content-Length: " + std::to_string(big.size()) + "\r\n", big},
  };
  RawClient client(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(client.Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head = client.ReadUntil("\r\n\r\n", milliseconds(2000));
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find(c.framing), std::string::npos) << head;
    std::string body = client.ReadUntil(c.body.substr(c.body.size() - 16), milliseconds(2000));
    EXPECT_EQ(body.size(), c.body.size());
    EXPECT_TRUE(body == c.body);
  }
  for (std::string path : {"/once", "/once-last-pieces"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(client.Send("HEAD " + path +
                            " HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head = client.ReadUntil("\r\n\r\n", milliseconds(2000));
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    // No body after a HEAD answer: the next bytes are the next answer.
    std::string next = client.ReadUntil("\r\n\r\nok", milliseconds(2000));
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
  }
}

// The last pieces of an answer carry the end of its stream: the client has every byte of a
// multi-megabyte answer, though it reads slowly, while the handler has not returned yet;
// nothing more can be written, and the connection carries the next answer.
TEST(ServerTest, LastPiecesEndTheAnswerBeforeTheHandlerReturns) {
  std::string big(6 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 19);
  std::mutex mu;
  std::condition_variable cv;
  bool read = false;
  std::atomic<bool> later_write_refused = false;
  TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.Path() == "/small") return w.Write("ok").Ignore();
    const std::string_view all(big);
    const std::string_view pieces[] = {all.substr(0, 1), all.substr(1, 4 << 20),
                                       all.substr(1 + (4 << 20))};
    if (w.WriteLastPieces(pieces)) return;
    later_write_refused = static_cast<bool>(w.Write("more"));
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return read; });
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A reader that keeps the server waiting for room first.
  std::this_thread::sleep_for(milliseconds(300));
  std::string head = client.ReadUntil("\r\n\r\n", milliseconds(5000));
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  char digits[20];
  const std::string want =
      std::string(digits, std::to_chars(digits, digits + sizeof digits, big.size(), 16).ptr) +
      "\r\n" + big + "\r\n0\r\n\r\n";
  std::string body = client.ReadUntil("\r\n0\r\n\r\n", milliseconds(5000));
  {
    std::lock_guard lock(mu);
    read = true;
  }
  cv.notify_all();
  EXPECT_EQ(body.size(), want.size());
  EXPECT_TRUE(body == want);
  EXPECT_TRUE(later_write_refused.load());
  ASSERT_TRUE(client.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string next = client.ReadUntil("\r\n\r\nok", milliseconds(5000));
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next.substr(0, 200);
}

// Pieces given with their owner outlive their handler: what the client has not taken when
// the handler returns is sent from the owner's texts, which the connection lets go once the
// client has all of it, or has gone.
TEST(ServerTest, HeldPiecesOutliveTheirHandlerUntilTheClientHasThemOrLeaves) {
  constexpr size_t kSize = 10 * 1024 * 1024 + 11;
  constexpr size_t kReadFirst = 6 * 1024 * 1024;  // past what the handler waits for
  // Bytes read after their owner went would show as '#'.
  struct Text {
    std::string bytes;
    ~Text() { std::fill(bytes.begin(), bytes.end(), '#'); }
  };
  std::mutex mu;
  std::vector<std::weak_ptr<const Text>> owners;
  std::atomic<int> returned = 0;
  auto make = [] {
    std::string big(kSize, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    return big;
  };
  const std::string want_body = make();
  TestServer server([&](Request& req, ResponseWriter& w) {
    if (req.Path() == "/small") return w.Write("ok").Ignore();
    auto big = std::make_shared<const Text>(Text{make()});
    {
      std::lock_guard lock(mu);
      owners.push_back(big);
    }
    const std::string_view all(big->bytes);
    const std::string_view pieces[] = {all.substr(0, 5), all.substr(5, 3 << 20),
                                       all.substr(5 + (3 << 20))};
    w.WriteLastPieces(pieces, {big, 0}).Ignore();
    ++returned;
  });
  auto owner = [&](size_t i) {
    std::lock_guard lock(mu);
    return i < owners.size() ? owners[i] : std::weak_ptr<const Text>();
  };
  char digits[20];
  const std::string want =
      std::string(digits, std::to_chars(digits, digits + sizeof digits, kSize, 16).ptr) + "\r\n" +
      want_body + "\r\n0\r\n\r\n";
  auto read_first = [&](RawClient& client) {
    std::string got = client.ReadUntil("\r\n\r\n", milliseconds(5000));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
    got.clear();
    while (got.size() < kReadFirst) {
      std::string piece = client.ReadArrival(milliseconds(5000));
      if (piece.empty()) break;
      got += piece;
    }
    return got;
  };
  {
    RawClient client(server.port(), 64 * 1024);
    ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string body = read_first(client);
    ASSERT_TRUE(testsupport::Eventually([&] { return returned.load() == 1; }));
    // The rest comes after the handler and its reference are gone.
    body += client.ReadUntil("\r\n0\r\n\r\n", milliseconds(5000));
    EXPECT_EQ(body.size(), want.size());
    EXPECT_TRUE(body == want);
    EXPECT_TRUE(testsupport::Eventually([&] { return owner(0).expired(); }));
    ASSERT_TRUE(client.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string next = client.ReadUntil("\r\n\r\nok", milliseconds(5000));
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next.substr(0, 200);
  }
  {
    RawClient client(server.port(), 64 * 1024);
    ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    read_first(client);
    ASSERT_TRUE(testsupport::Eventually([&] { return returned.load() == 2; }));
    client.Close();  // with the rest unread
    EXPECT_TRUE(
        testsupport::Eventually([&] { return owner(1).expired(); }, std::chrono::seconds(20)));
  }
}

TEST(ServerTest, AHandlerThatThrowsGetsA500AndTheServerLives) {
  TestServer server([](Request& req, ResponseWriter& w) {
    w.Write("partial").Ignore();
    if (req.Path() == "/throw") throw std::runtime_error("boom");
  });
  httplib::Client client("127.0.0.1", server.port());
  auto thrown = client.Get("/throw");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  EXPECT_EQ(thrown->body, "Internal Server Error");
  auto fine = client.Get("/fine");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "partial");
}

TEST(ServerTest, PassesEveryMethodToTheHandler) {
  TestServer server([](Request& req, ResponseWriter& w) {
    w.Header().Set("X-Method", req.Method());
    w.WriteHeader(204);
  });
  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"}) {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(method + " /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    std::string answer = client.ReadUntil("\r\n\r\n", milliseconds(2000));
    EXPECT_NE(answer.find("204 No Content"), std::string::npos) << method << ": " << answer;
    EXPECT_NE(answer.find("X-Method: " + method), std::string::npos) << answer;
  }
}

TEST(ServerTest, GivesTheHandlerDecodedPathQueryAndPeer) {
  TestServer server([](Request& req, ResponseWriter& w) {
    w.Write(req.Path() + "|" + req.Query("q") + "|" + req.RawQuery() + "|" + req.RemoteAddr() +
            "|" + req.Header().Get("x-custom"))
        .Ignore();
  });
  RawClient client(server.port());
  ASSERT_TRUE(
      client.Send("GET /a%20b/c?q=one+two&q=3 HTTP/1.1\r\nHost: x\r\nX-Custom: v\r\n"
                  "Connection: close\r\n\r\n"));
  std::string answer = client.ReadAll(milliseconds(2000));
  EXPECT_NE(answer.find("\r\n\r\n/a b/c|one two|q=one+two&q=3|127.0.0.1|v"), std::string::npos)
      << answer;
}

TEST(ServerTest, TellsAnAbsentQueryValueFromAnEmptyOne) {
  TestServer server([](Request& req, ResponseWriter& w) {
    std::optional<std::string> a = req.FindQuery("a");
    w.Write(a ? "[" + *a + "]" : std::string("absent")).Ignore();
  });
  struct Case {
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"", "absent"},     {"?", "absent"},    {"?b=1", "absent"},
      {"?a=", "[]"},      {"?a", "[]"},       {"?b=1&a=", "[]"},
      {"?a=x&a=", "[x]"}, {"?a=&a=x", "[]"},  {"?a=%20b+c", "[ b c]"},
      {"?%61=x", "[x]"},  {"?A=x", "absent"}, {"?&&a=y&", "[y]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RawClient client(server.port());
    ASSERT_TRUE(
        client.Send("GET /x" + c.query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string answer = client.ReadAll(milliseconds(2000));
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.want)) << answer;
  }
}

}  // namespace
}  // namespace pluvo::httpserver
