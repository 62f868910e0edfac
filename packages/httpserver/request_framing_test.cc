// Request heads and framings the server refuses before any handler runs, over real
// loopback sockets: what two parsers could read differently (a smuggling risk behind a
// proxy) and heads beyond their bounds.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/httpserver/server.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"

namespace pluvo::httpserver {
namespace {

using std::chrono::milliseconds;
using testing::RawClient;
using testing::TestServer;

// Counts handler runs; answers with the body it read.
class EchoServer {
 public:
  // The handler captures this and uses calls_, which is declared before server_ and so is built
  // earlier and destroyed later than the server that runs it.
  explicit EchoServer(ServerOptions options = {})
      : server_(
            [this](Request& req, ResponseWriter& w) {
              // Counted before the body is read, so a test can see that the handler has started
              // while part of the body is still unsent.
              calls_.fetch_add(1);
              Result<std::string_view> body = req.Body();
              w.Write(body.ok() ? std::string(*body) : body.error().Message()).Ignore();
            },
            options) {}
  int port() const { return server_.port(); }
  int calls() const { return calls_.load(); }

 private:
  std::atomic<int> calls_{0};
  TestServer server_;
};

// Without a CRLF, find gives npos and the whole text comes back; an empty answer after a timeout
// thus shows up as a mismatch in the caller.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(RequestFramingTest, AmbiguousFramingsAreRefusedWith400AndClose) {
  struct Case {
    std::string name;
    std::string request;
  };
  // In "helloX" the X stands where the CRLF after five bytes belongs. The size 10000000000000000
  // has 17 hex digits and equals 2^64, which a 64-bit count would wrap to 0, the size that ends a
  // chunked body.
  const std::vector<Case> cases = {
      {"two different Content-Length values",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"},
      {"one field with two different lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\nhello!"},
      {"Content-Length before Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n"},
      {"Transfer-Encoding before Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n"},
      {"a coding after chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\nhello"},
      {"a coding without chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nhello"},
      {"a chunk without its CRLF",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n"},
      {"a chunk size that is not hex",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"},
      // Answered at once, not after waiting for bytes that can never all come.
      {"a chunk size past any length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n"},
      {"a chunk size of more digits than any length has",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"a header line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n"},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost: x\r\nX-Name : v\r\n\r\n"},
      {"obs-fold with a blank", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n"},
      {"obs-fold with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n\ttwo\r\n\r\n"},
      {"a bare LF ending the head", "GET / HTTP/1.1\nHost: x\n\n"},
      {"an unknown method", "BREW / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an unknown version", "GET / HTTP/1.2\r\nHost: x\r\n\r\n"},
      {"a malformed request line", "GET /\r\nHost: x\r\n\r\n"},
  };
  EchoServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection per case, because each refusal closes the one it came on.
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(c.request));
    std::string answer = client.ReadAll(milliseconds(2000));
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 400 Bad Request") << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(client.ClosedByPeer(milliseconds(100)));
  }
  // One server takes all the cases, so a zero here shows that none reached the handler, including
  // those whose fault lies in the chunks and not in the head.
  EXPECT_EQ(server.calls(), 0);
}

TEST(RequestFramingTest, UnambiguousFramingsStillServe) {
  struct Case {
    std::string name;
    std::string request;
    std::string body;
  };
  // The chunked case joins "hel" and "lo" into "hello": the extension after "3;" and the trailer
  // after the zero chunk must not show up in the echoed body.
  const std::vector<Case> cases = {
      {"the same length twice",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       "hello"},
      {"chunks with extensions and a trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;a=b\r\nhel\r\n2\r\nlo\r\n0\r\nX-Trailer: t\r\n\r\n",
       "hello"},
      {"HTTP/1.0 without Host", "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi", "hi"},
      {"blank lines before the request line",
       "\r\n\r\nPOST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", "hi"},
  };
  EchoServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(c.request));
    // The blank line is part of the awaited text, so the echo has to start right where the
    // answer's head ends.
    std::string answer = client.ReadUntil("\r\n\r\n" + c.body, milliseconds(2000));
    EXPECT_NE(answer.find(" 200 OK\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\n\r\n" + c.body), std::string::npos) << answer;
  }
}

// Separates two refusals: with one final chunked the body's end can be found but the coding before
// it is not supported, which is 501; with chunked missing, repeated or not last the framing itself
// is malformed, which is 400.
TEST(RequestFramingTest, TransferCodingsBeforeTheFinalChunkedAre501) {
  struct Case {
    std::string name;
    std::string codings;  // the Transfer-Encoding field lines
    std::string want_status;
  };
  const std::vector<Case> cases = {
      {"gzip before chunked", "Transfer-Encoding: gzip, chunked\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"codings in other letter case", "Transfer-Encoding: GZip ,\tChunked\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"deflate before chunked", "Transfer-Encoding: deflate,chunked\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"identity before chunked", "Transfer-Encoding: identity, chunked\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"gzip in a field of its own", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 501 Not Implemented"},
      // Framings that stay refused as malformed.
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"identity alone", "Transfer-Encoding: identity\r\n", "HTTP/1.1 400 Bad Request"},
      {"chunked before gzip", "Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 400 Bad Request"},
      // What is served as before.
      {"chunked", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 200 OK"},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", "HTTP/1.1 200 OK"},
      {"chunked after an empty element", "Transfer-Encoding: , chunked\r\n", "HTTP/1.1 200 OK"},
  };
  EchoServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(
        client.Send("POST / HTTP/1.1\r\nHost: x\r\n" + c.codings + "\r\n5\r\nhello\r\n0\r\n\r\n"));
    std::string answer = client.ReadUntil("\r\n\r\n", milliseconds(2000));
    EXPECT_EQ(StatusLine(answer), c.want_status) << answer;
    if (c.want_status == "HTTP/1.1 200 OK") {
      // The read above stopped at the blank line, so equality here means that nothing stands
      // between the head and the echoed body.
      EXPECT_EQ(client.ReadUntil("hello", milliseconds(2000)), "hello");
    } else {
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
      EXPECT_TRUE(client.ClosedByPeer(milliseconds(2000)));
    }
  }
}

TEST(RequestFramingTest, ABrokenChunkPastTheBufferedPartFailsTheBodyRead) {
  // Past what the server reads ahead, the handler meets the fault while it reads.
  EchoServer server;
  RawClient client(server.port());
  // 2 MiB is 2097152 bytes, written as the chunk size line "200000". The chunk is sent without its
  // closing CRLF, so the body is still valid but unfinished at this point.
  std::string big(2 * 1024 * 1024, 'a');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", big.size());
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          std::string(size) + big));
  auto deadline = std::chrono::steady_clock::now() + milliseconds(3000);
  // Waits until the handler runs before the fault is sent; sent earlier, it could be found ahead
  // of the handler and refused with 400, which is a different path.
  while (server.calls() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(server.calls(), 1);
  // Closes the big chunk properly, then breaks the next one: after the five bytes of "hello" comes
  // X instead of the CRLF.
  ASSERT_TRUE(client.Send("\r\n5\r\nhelloX0\r\n\r\n"));
  std::string answer = client.ReadAll(milliseconds(3000));
  EXPECT_NE(answer.find("http: reading request body failed"), std::string::npos)
      << answer.substr(0, 300);
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer.substr(0, 300);
  EXPECT_TRUE(client.ClosedByPeer(milliseconds(100)));
}

std::string HeadWithFields(size_t fields, size_t value_bytes = 1) {
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  std::string value(value_bytes, 'v');
  // Starts at 1 because Host is the first field: HeadWithFields(200) adds X-F1 to X-F199, which
  // makes 200 in all.
  for (size_t i = 1; i < fields; ++i) head += "X-F" + std::to_string(i) + ": " + value + "\r\n";
  return head + "\r\n";
}

TEST(RequestHeadTest, BoundsFieldsAndBytes) {
  struct Case {
    std::string name;
    std::string request;
    std::string want_status;
  };
  // With the bound of 10240 bytes set below, three values of 2000 give a head of 6051 bytes and
  // three of 4000 give 12051. The 201 short fields stay near 2 KiB, and the long target's head is
  // 9027 bytes, so those two cases can only meet the bounds on count and target.
  const std::vector<Case> cases = {
      {"200 fields", HeadWithFields(200), "HTTP/1.1 200 OK"},
      {"201 fields", HeadWithFields(201), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a head just within its bytes", HeadWithFields(4, 2000), "HTTP/1.1 200 OK"},
      {"a head beyond its bytes", HeadWithFields(4, 4000),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a target beyond 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 Request URI Too Long"},
  };
  ServerOptions options;
  options.max_header_bytes = 10 * 1024;
  EchoServer server(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    // The result is not asserted, since a server may refuse and close before it has taken
    // everything; the status line decides.
    client.Send(c.request);
    std::string answer = client.ReadUntil("\r\n\r\n", milliseconds(2000));
    EXPECT_EQ(StatusLine(answer), c.want_status) << answer.substr(0, 200);
  }
}

TEST(RequestHeadTest, HeadsOnTheirWayShareTheServersBoundOnWhatRequestsHold) {
  // Each head is within its own bound, but four of them together are more than the
  // server lets unread requests hold: past that bound they are refused as busy.
  constexpr int kClients = 4;
  ServerOptions options;
  options.max_header_bytes = 512 * 1024;
  options.body_memory_budget = 4 * 1024 * 1024;  // a quarter of it for bytes read ahead
  EchoServer server(options);
  const std::string head = HeadWithFields(100, 4000);
  // Guards the sum the test rests on: three heads of even this size are 1105920 bytes, over the
  // 1048576 that a quarter of the budget allows. The real head is 396909 bytes, so two of them fit
  // and three do not.
  ASSERT_GT(head.size(), 360u * 1024);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> answers(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    // All but the blank line that ends it: every head waits for its end.
    ASSERT_TRUE(clients.back()->Send(head.substr(0, head.size() - 2)));
  }
  int refused = 0;
  auto take_refusal = [&](int i, milliseconds wait) {
    // A stored answer marks a client as finished, so repeated rounds count each refusal once.
    if (!answers[i].empty()) return;
    answers[i] = clients[i]->ReadUntil("\r\n\r\n", wait);
    if (answers[i].empty()) return;
    // No head has been ended yet, so a refusal is the only answer that can arrive here.
    EXPECT_EQ(StatusLine(answers[i]), "HTTP/1.1 503 Service Unavailable") << answers[i];
    EXPECT_NE(answers[i].find("Retry-After: 1\r\n"), std::string::npos) << answers[i];
    ++refused;
  };
  // Three heads do not fit in the million bytes read ahead may hold, so at least two of
  // the four are refused; the others wait for their ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (refused < 2 && std::chrono::steady_clock::now() < deadline) {
    // Short waits in turn, because which clients are refused depends on the order in which their
    // bytes arrive.
    for (int i = 0; i < kClients; ++i) take_refusal(i, milliseconds(20));
  }
  ASSERT_GE(refused, 2);
  int served = 0;
  for (int i = 0; i < kClients; ++i) {
    if (!answers[i].empty()) continue;
    // The blank line held back above completes the head, so the server can now serve it.
    ASSERT_TRUE(clients[i]->Send("\r\n"));
    std::string answer = clients[i]->ReadUntil("\r\n\r\n", milliseconds(10000));
    if (StatusLine(answer) == "HTTP/1.1 200 OK") {
      ++served;
    } else {
      // Refused before its end was sent, while the others' bytes were still counted.
      EXPECT_EQ(StatusLine(answer), "HTTP/1.1 503 Service Unavailable") << answer;
      ++refused;
    }
  }
  // Without this, a server that refused all four clients would pass as well.
  EXPECT_GE(served, 1);
  EXPECT_EQ(served + refused, kClients);
  // What the heads held was given back: a new one fits again.
  RawClient later(server.port());
  // Sent whole this time; it would be refused again if the earlier heads still counted against the
  // bound.
  ASSERT_TRUE(later.Send(head));
  EXPECT_EQ(StatusLine(later.ReadUntil("\r\n\r\n", milliseconds(10000))), "HTTP/1.1 200 OK");
}

size_t ProcessKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a field from matching a longer name that starts the same. For "VmRSS:   5120
    // kB", stoul skips the blanks and stops at the unit, giving 5120. The result is 0 when no line
    // has the field.
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// Raises the soft limit only, at most to the hard one, and never lowers it. Both ends of each
// connection live in this process, so 300 clients need at least 600 descriptors.
void RaiseOpenFileLimitTo(rlim_t want) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= want) return;
  limit.rlim_cur = std::min(want, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(RequestHeadTest, ParallelHeadsOfManyTinyFieldsCostLittleMemory) {
  // Each head is just under 1 MiB of one-byte fields: refused once it passes the field
  // bound, without buffering the rest.
  constexpr int kClients = 300;
  RaiseOpenFileLimitTo(4096);
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  // Each field is five bytes, so the head comes to 850027 bytes. Reserving the room at once avoids
  // regrowth, whose spare capacity could add to the memory measured below.
  head.reserve(170000 * 5 + 64);
  for (int i = 0; i < 170000; ++i) head += "a:b\r\n";
  head += "\r\n";
  EchoServer server;
  std::atomic<int> refused{0};
  std::atomic<size_t> peak_kib{0};
  {
    // The jthreads join at the end of this block, so both atomics have their final values when
    // they are checked.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      // The head is captured by reference: one copy serves all clients, where 300 copies would
      // swamp the measurement.
      clients.emplace_back([&] {
        RawClient client(server.port());
        // May fail when the server answers and closes while the rest is still being sent, so only
        // the answer is judged.
        client.Send(head);
        std::string answer = client.ReadUntil("\r\n\r\n", milliseconds(10000));
        std::string status = StatusLine(answer);
        if (status == "HTTP/1.1 431 Request Header Fields Too Large" ||
            status == "HTTP/1.1 400 Bad Request") {
          refused.fetch_add(1);
        }
        size_t now = ProcessKiB("VmRSS");
        size_t seen = peak_kib.load();
        // Keeps the maximum across threads. If now is 900 and seen 800 but another thread stores
        // 950 first, the exchange fails, seen becomes 950 and the loop ends.
        while (now > seen && !peak_kib.compare_exchange_weak(seen, now)) {
        }
      });
    }
  }
  // A client that got no answer has an empty status and is not counted, so this also catches
  // dropped connections.
  EXPECT_EQ(refused.load(), kClients);
  EXPECT_EQ(server.calls(), 0);
  // The clients' shared head and this process's own footprint are included.
  EXPECT_LT(peak_kib.load(), 200u * 1024) << "peak resident KiB";
}

}  // namespace
}  // namespace pluvo::httpserver
