/*
 * Checks two loopback peers over raw sockets, so that each test decides which bytes leave and
 * when. Connect opens a client, SendAll writes to it, and ReadOn collects the answer while telling
 * a close from mere silence. The LoopbackServer tests cover requests arriving in pieces, a client
 * that hangs up early and destruction with connections still open; the last test covers HeldPort.
 * Handlers run alongside the test body, so they share a mutex-guarded vector or an atomic with it.
 */
#include "packages/base/testing/loopback_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/held_port.h"
#include "packages/base/unique_fd.h"

namespace pluvo::testsupport {
namespace {

using namespace std::chrono_literals;

// An empty UniqueFd means the connection failed; the tests assert on it before sending.
UniqueFd Connect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer into an
// error instead of a SIGPIPE that would end the test process. A failed ASSERT_GT returns from this
// helper, not from the test that called it.
void SendAll(int fd, std::string_view bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
}

struct Read {
  std::string bytes;
  bool closed = false;  // by the server, rather than a pause as long as the time-out
};

// What arrives until the server closes or nothing more comes within timeout.
Read ReadOn(int fd, std::chrono::milliseconds timeout) {
  Read read;
  char buffer[65536];
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  while (::poll(&ready, 1, static_cast<int>(timeout.count())) == 1) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    if (n <= 0) {
      read.closed = true;
      break;
    }
    read.bytes.append(buffer, static_cast<size_t>(n));
  }
  return read;
}

TEST(LoopbackServerTest, HandsOverWholeRequestsAndSendsTheAnswerBytesAsTheyAre) {
  std::mutex mu;
  std::vector<LoopbackServer::Request> seen;
  LoopbackServer server([&](LoopbackServer::Exchange& x) {
    {
      // Recorded before the first Send, so the entry is there once the client has read the whole
      // answer.
      std::lock_guard lock(mu);
      seen.push_back(x.request());
    }
    x.Send("HTTP/1.1 200 OK\r\n");
    // The line without a colon is no valid header and must still arrive unchanged; the echoed body
    // shows that the handler had all of it.
    x.Send("broken-header-without-colon\r\n\r\n" + x.request().body);
  });

  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one by one
    std::string request_line;
    std::string type;
    std::string body;
  };
  // The second case cuts through a header name and the JSON body, whose 5 + 6 bytes make up the
  // announced 11.
  const Case cases[] = {
      {"no body",
       {"GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n"},
       "GET /v1/models HTTP/1.1",
       "",
       ""},
      {"head and body split anywhere",
       {"POST /v1/chat HTTP/1.1\r\ncontent-TYPE: application/json\r\nContent-Le",
        "ngth: 11\r\n\r\n{\"a\":", "\"bcd\"}"},
       "POST /v1/chat HTTP/1.1",
       "application/json",
       "{\"a\":\"bcd\"}"},
      {"a body longer than one read",
       {"PUT /x HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'b')},
       "PUT /x HTTP/1.1",
       "",
       std::string(200000, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd client = Connect(server.port());
    ASSERT_TRUE(client);
    for (const std::string& piece : c.pieces) SendAll(client.get(), piece);
    Read answer = ReadOn(client.get(), 5s);
    // The answer announces no length, so its end is the close after the handler returns.
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.bytes, "HTTP/1.1 200 OK\r\nbroken-header-without-colon\r\n\r\n" + c.body);
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().request_line, c.request_line);
    EXPECT_EQ(seen.back().Header("Content-Type"), c.type);
    EXPECT_EQ(seen.back().body, c.body);
  }
  EXPECT_EQ(seen.size(), std::size(cases));
}

TEST(LoopbackServerTest, AClientGoneBeforeItsBodyIsWholeNeverReachesTheHandler) {
  // Declared outside the block to outlive the server, so that the count is read when no handler
  // can still change it.
  std::atomic<int> handled{0};
  {
    LoopbackServer server([&](LoopbackServer::Exchange&) { ++handled; });
    UniqueFd client = Connect(server.port());
    ASSERT_TRUE(client);
    SendAll(client.get(), "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort");
    client.reset();
  }  // joins the connection's thread
  EXPECT_EQ(handled, 0);
}

// A handler holding a stream open for a client that never leaves, and a client that never
// finishes its head, both end with the server instead of hanging its destructor.
TEST(LoopbackServerTest, StoppingEndsWaitingHandlersAndHalfSentRequests) {
  std::atomic<bool> waiting{false};
  // Both clients outlive the server's scope, so they are still open while its destructor runs.
  // Declared inside, they would close first and be the hang-up the handler waits for.
  UniqueFd streaming;
  UniqueFd half_sent;
  {
    LoopbackServer server([&](LoopbackServer::Exchange& x) {
      x.Send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n");
      waiting = true;
      x.AwaitHangUp();
    });
    streaming = Connect(server.port());
    half_sent = Connect(server.port());
    ASSERT_TRUE(streaming && half_sent);
    SendAll(streaming.get(), "GET /events HTTP/1.1\r\n\r\n");
    SendAll(half_sent.get(), "GET /never-finished HTTP/1.1\r\nHost: x\r\n");
    // Without this wait the destructor could run before the handler has started, and the test
    // would not cover a waiting one.
    ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
    Read head = ReadOn(streaming.get(), 100ms);
    EXPECT_FALSE(head.closed);
    EXPECT_NE(head.bytes.find("data: 1"), std::string::npos);
  }
  // The server's side is closed: the clients read the end of the stream.
  EXPECT_TRUE(ReadOn(streaming.get(), 5s).closed);
  EXPECT_TRUE(ReadOn(half_sent.get(), 5s).closed);
}

TEST(HeldPortTest, KeepsThePortTakenAndConnectionsUnanswered) {
  HeldPort held;
  ASSERT_NE(held.port(), 0);

  UniqueFd second(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(held.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int bound = ::bind(second.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, as later calls may change errno.
  const int bind_errno = errno;
  EXPECT_NE(bound, 0);
  EXPECT_EQ(bind_errno, EADDRINUSE);

  EXPECT_FALSE(held.AwaitConnection(50ms)) << "nobody connected";
  UniqueFd client = Connect(held.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(held.AwaitConnection(5s));
  SendAll(client.get(), "GET / HTTP/1.1\r\n\r\n");
  // Accepted and held: no answer, and no close either.
  pollfd ready{.fd = client.get(), .events = POLLIN, .revents = 0};
  // 0 means 200 ms passed with nothing to read; a close would have made the socket readable too.
  EXPECT_EQ(::poll(&ready, 1, 200), 0);
}

}  // namespace
}  // namespace pluvo::testsupport
