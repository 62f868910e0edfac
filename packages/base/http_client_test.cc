#include "packages/base/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "packages/base/testing/refusing_port.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A real HTTP server on a loopback port chosen by the system.
class LocalServer {
 public:
  explicit LocalServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HeadersTest, CaseInsensitiveAndMultiValued) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("Content-Type", "text/plain");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_THAT(h.Values("Set-Cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_EQ(h.Get("Missing"), "");
  h.Set("SET-COOKIE", "c=3");
  EXPECT_THAT(h.Values("set-cookie"), ElementsAre("c=3"));
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(CanonicalHeaderKeyTest, CapitalisesEachDashSeparatedWord) {
  struct Case {
    std::string_view name;
    std::string_view want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-AMZ-META-KEY", "X-Amz-Meta-Key"},
      {"etag", "Etag"},
      {"-x--y-", "-X--Y-"},
      {"x_y z", "X_y z"},  // only "-" starts a word; other bytes stay as they are
      {"9lives-ok", "9lives-Ok"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanonicalHeaderKey(c.name), c.want);
  }
}

TEST(RedactURLTest, DropsSecretsOfTheURL) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://bucket.example/obj?X-Sig=secret&e=1", "https://bucket.example/obj"},
      {"http://user:pass@host:8080/p?q#frag", "http://host:8080/p"},
      {"http://host/p#only-fragment", "http://host/p"},
      {"http://host", "http://host"},
      {"http://a@b", "http://b"},
      {"no-scheme?x=1", "no-scheme"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

TEST(ClientTest, ExchangesMethodsHeadersAndBodies) {
  LocalServer server([](httplib::Server& s) {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_header("X-Query", req.get_param_value("q"));
      res.set_header("X-Content-Type", req.get_header_value("Content-Type"));
      res.set_header("X-Token", req.get_header_value("X-Token"));
      res.set_header("Set-Cookie", "a=1");
      res.set_header("Set-Cookie", "b=2");
      res.set_content(req.method == "HEAD" ? "ignored" : "got:" + req.body, "text/plain");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Patch("/echo", echo);
    s.Delete("/echo", echo);
    s.Options("/echo", echo);
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  });
  Client client;
  struct Case {
    std::string method, body, want_body;
  } cases[] = {
      {"GET", "", "got:"},     {"POST", "{\"a\":1}", "got:{\"a\":1}"},
      {"POST", "", "got:"},    {"PUT", "x", "got:x"},
      {"PATCH", "y", "got:y"}, {"DELETE", "", "got:"},
      {"OPTIONS", "", "got:"}, {"HEAD", "", ""},
  };
  for (const auto& c : cases) {
    Request req{.method = c.method, .url = server.URL("/echo?q=v%20w"), .body = c.body};
    req.headers.Add("X-Token", "t1");
    Result<Response> resp = client.Do(Context::Background(), req);
    PLUVO_ASSERT_OK(resp) << c.method << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, 200) << c.method;
    EXPECT_EQ(resp->body, c.want_body) << c.method;
    EXPECT_EQ(resp->headers.Get("x-method"), c.method);
    EXPECT_EQ(resp->headers.Get("X-Query"), "v w");
    EXPECT_EQ(resp->headers.Get("X-Token"), "t1");
    // A body without a declared type is not labelled as a form behind the caller's back.
    EXPECT_EQ(resp->headers.Get("X-Content-Type"), "") << c.method;
    EXPECT_THAT(resp->headers.Values("SET-COOKIE"), ElementsAre("a=1", "b=2"));
  }

  Result<Response> empty = client.Do(Context::Background(), {.url = server.URL("/empty")});
  PLUVO_ASSERT_OK(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
}

TEST(ClientTest, StreamsRequestBodiesFromTheirSource) {
  LocalServer server([](httplib::Server& s) {
    s.Put("/up", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Length") + ":" + req.body, "text/plain");
    });
  });
  const std::string data(300000, 'z');
  size_t sent = 0;
  int calls = 0;
  Request req{.method = "PUT", .url = server.URL("/up")};
  req.body_size = static_cast<int64_t>(data.size());
  req.body_source = [&](char* buffer, size_t size) -> Result<size_t> {
    ++calls;
    size_t n = std::min(size, data.size() - sent);
    std::memcpy(buffer, data.data() + sent, n);
    sent += n;
    return n;
  };
  Result<Response> resp = Client().Do(Context::Background(), req);
  PLUVO_ASSERT_OK(resp);
  EXPECT_EQ(resp->body, std::to_string(data.size()) + ":" + data);
  EXPECT_GT(calls, 1) << "the body was not read in pieces";

  // A failing source ends the exchange with its own error.
  const Error broken = Sentinel("source broke", ErrorKind::kInternal);
  req.body_source = [&](char*, size_t) -> Result<size_t> { return broken; };
  Result<Response> failed = Client().Do(Context::Background(), req);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), broken)) << failed.error().Message();
}

TEST(ClientTest, ErrorStatusesAreResponses) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
  });
  Result<Response> resp = Client().Do(Context::Background(), {.url = server.URL("/missing")});
  PLUVO_ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "nope");
}

TEST(ClientTest, CapsResponseBodies) {
  const std::string big(2000, 'x');
  LocalServer server([&](httplib::Server& s) {
    s.Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "text/plain");
    });
    // No declared length: the cap must hold while the body streams in.
    s.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 4; ++i) sink.write(big.data(), 500);
        sink.done();
        return true;
      });
    });
  });
  Client client;
  for (std::string path : {"/sized", "/chunked"}) {
    Request req{.url = server.URL(path), .max_response_bytes = 1000};
    Result<Response> resp = client.Do(Context::Background(), req);
    ASSERT_FALSE(resp.ok()) << path;
    EXPECT_TRUE(Is(resp.error(), ErrResponseTooLarge())) << resp.error().Message();
    EXPECT_THAT(resp.error().Message(), HasSubstr("exceeds 1000 bytes"));

    req.max_response_bytes = 2000;  // exactly the body's size
    resp = client.Do(Context::Background(), req);
    PLUVO_ASSERT_OK(resp) << path << ": " << resp.error().Message();
    EXPECT_EQ(resp->body.size(), 2000u);
  }
}

// A handler that stalls until the test lets it go, so slow answers cost no real waiting.
// Requests of a numbered try go on once that try is released, so that a test that tries
// again frees the server's thread each time; Release lets every request go.
struct Stall {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;  // the last try released
  int entered = 0;
  void Wait(int attempt = 1) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return released >= attempt; });
  }
  // True once `count` requests have reached the handler.
  bool AwaitEntered(int count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered >= count; });
  }
  int Entered() {
    std::lock_guard lock(mu);
    return entered;
  }
  void Release() { ReleaseThrough(std::numeric_limits<int>::max()); }
  void ReleaseThrough(int attempt) {
    {
      std::lock_guard lock(mu);
      released = std::max(released, attempt);
    }
    cv.notify_all();
  }
};

// The try a request of the stalling handler belongs to (its "try" parameter), else 1.
int TryOf(const httplib::Request& req) {
  return req.has_param("try") ? std::stoi(req.get_param_value("try")) : 1;
}

TEST(ClientTest, TimeoutsAndContextsEndTheTransferPromptly) {
  Stall stall;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request& req, httplib::Response& res) {
      stall.Wait(TryOf(req));
      res.set_content("late", "text/plain");
    });
  });
  // Only time tells an ended context's wake-up from libcurl's own polling, which notices the
  // context too, later: the bounds below lie far under the stalled answer but under a second.
  // The scheduler of a loaded machine may hold up one try that long, not each of a few, so the
  // quickest of up to kTries is held to the bound.
  constexpr int kTries = 3;
  int tries = 0;
  auto slow = [&](int attempt, std::string_view query = "") {
    return server.URL("/slow?try=" + std::to_string(attempt) + std::string(query));
  };

  struct Case {
    std::string name;
    std::function<std::pair<Context, CancelFunc>()> make_ctx;
    std::chrono::milliseconds request_timeout;
    std::chrono::milliseconds client_timeout;
    Error want;
    ErrorKind want_kind;
  } cases[] = {
      {"request timeout", [] { return WithCancel(Context::Background()); }, 150ms, 0ms,
       ErrTimeout(), ErrorKind::kTimeout},
      {"client timeout", [] { return WithCancel(Context::Background()); }, 0ms, 150ms, ErrTimeout(),
       ErrorKind::kTimeout},
      {"context deadline", [] { return WithTimeout(Context::Background(), 150ms); }, 0ms, 0ms,
       ErrDeadlineExceeded(), ErrorKind::kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::duration quickest = Clock::duration::max();
    for (int i = 0; i < kTries && quickest >= 900ms; ++i) {
      const int attempt = ++tries;
      auto [ctx, cancel] = c.make_ctx();
      Client client({.timeout = c.client_timeout});
      auto start = Clock::now();
      Result<Response> resp =
          client.Do(ctx, {.url = slow(attempt, "&sig=secret"), .timeout = c.request_timeout});
      quickest = std::min(quickest, Clock::now() - start);
      stall.ReleaseThrough(attempt);
      ASSERT_FALSE(resp.ok());
      EXPECT_TRUE(Is(resp.error(), c.want)) << resp.error().Message();
      EXPECT_EQ(resp.error().Kind(), c.want_kind);
      EXPECT_THAT(resp.error().Message(), Not(HasSubstr("secret")));
    }
    EXPECT_LT(quickest, 900ms);
  }

  // Cancelling from another thread, once the request is with the server, wakes the transfer
  // well before libcurl's own ticks.
  Clock::duration quickest = Clock::duration::max();
  for (int i = 0; i < kTries && quickest >= 500ms; ++i) {
    const int attempt = ++tries;
    auto [ctx, cancel] = WithCancel(Context::Background());
    const int before = stall.Entered();
    std::atomic<Clock::rep> cancelled_at{0};
    std::jthread canceller([&stall, &cancelled_at, before, cancel = cancel] {
      stall.AwaitEntered(before + 1);
      cancelled_at = Clock::now().time_since_epoch().count();
      cancel();
    });
    Result<Response> resp = Client().Do(ctx, {.url = slow(attempt)});
    const auto returned = Clock::now();
    canceller.join();
    stall.ReleaseThrough(attempt);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(Is(resp.error(), ErrCanceled())) << resp.error().Message();
    quickest =
        std::min(quickest, returned - Clock::time_point(Clock::duration(cancelled_at.load())));
  }
  EXPECT_LT(quickest, 500ms);

  // An ended context sends nothing at all.
  auto [ended, cancel_ended] = WithCancel(Context::Background());
  cancel_ended();
  Result<Response> resp = Client().Do(ended, {.url = server.URL("/slow")});
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.error(), ErrCanceled()));
  stall.Release();
}

TEST(ClientTest, StreamsChunksAsTheyArrive) {
  Stall stall;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Stream", "1");
      res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
        sink.write("data: one\n\n", 11);
        // The second chunk waits until the first arrived.
        stall.Wait();
        sink.write("data: two\n\n", 11);
        sink.done();
        return true;
      });
    });
  });
  std::vector<std::string> chunks;
  int head_status = 0;
  StreamHandler handler{
      .on_head =
          [&](const Response& head) {
            head_status = head.status;
            EXPECT_EQ(head.headers.Get("x-stream"), "1");
            return Error();
          },
      .on_chunk =
          [&](std::string_view chunk) {
            chunks.emplace_back(chunk);
            if (chunks.size() == 1) stall.Release();
            return Error();
          },
  };
  Result<Response> resp =
      Client().Stream(Context::Background(), {.url = server.URL("/events")}, handler);
  PLUVO_ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(resp->body, "");
  std::string all;
  for (const auto& c : chunks) all += c;
  EXPECT_EQ(all, "data: one\n\ndata: two\n\n");

  // A consumer that gives up ends the transfer with its own error.
  Stall never;
  LocalServer endless([&](httplib::Server& s) {
    s.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
        sink.write("data: x\n\n", 9);
        return true;  // never done
      });
    });
  });
  const Error enough = Sentinel("enough");
  int seen = 0;
  Result<Response> stopped = Client().Stream(
      Context::Background(), {.url = endless.URL("/events"), .max_response_bytes = 0},
      {.on_chunk = [&](std::string_view) { return ++seen == 3 ? enough : Error(); }});
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(Is(stopped.error(), enough)) << stopped.error().Message();
  EXPECT_EQ(seen, 3);
}

TEST(ClientTest, RefusesUnsafeOrMalformedRequests) {
  struct Case {
    std::string name;
    Request request;
  } cases[] = {
      {"header injection",
       {.url = "http://127.0.0.1:1/",
        .headers =
            [] {
              Headers h;
              h.Add("X-A", "v\r\nX-Injected: 1");
              return h;
            }()}},
      {"bad header name",
       {.url = "http://127.0.0.1:1/",
        .headers =
            [] {
              Headers h;
              h.Add("Bad Name", "v");
              return h;
            }()}},
      {"bad method", {.method = "GET /x", .url = "http://127.0.0.1:1/"}},
      {"file scheme", {.url = "file:///etc/passwd"}},
      {"ftp scheme", {.url = "ftp://127.0.0.1/x"}},
      {"not a URL", {.url = "::::"}},
  };
  for (const auto& c : cases) {
    Result<Response> resp = Client().Do(Context::Background(), c.request);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_TRUE(Is(resp.error(), ErrInvalidRequest())) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(resp.error().Kind(), ErrorKind::kInvalidInput) << c.name;
  }
}

TEST(ClientTest, LoopbackNeverGoesThroughTheEnvironmentProxy) {
  std::atomic<int> proxied{0};
  LocalServer proxy([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      ++proxied;
      res.set_content("via proxy", "text/plain");
    });
  });
  LocalServer origin([](httplib::Server& s) {
    s.Get("/x", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
  });
  // Each test case runs in a process of its own, so the environment is ours to change.
  setenv("http_proxy", proxy.URL("").c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  Client client;
  for (std::string host : {"127.0.0.1", "localhost"}) {
    std::string url = "http://" + host + ":" + std::to_string(origin.port()) + "/x";
    Result<Response> resp = client.Do(Context::Background(), {.url = url});
    PLUVO_ASSERT_OK(resp) << host << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, "direct") << host;
  }
  Result<Response> remote =
      client.Do(Context::Background(), {.url = "http://remote.example.test/y", .timeout = 2s});
  PLUVO_ASSERT_OK(remote);
  EXPECT_EQ(remote->body, "via proxy");
  EXPECT_EQ(proxied.load(), 1);
  unsetenv("http_proxy");
}

// A transport that answers from memory and records what it was given.
class FakeTransport : public Transport {
 public:
  Error RoundTrip(const Context&, const Request& request, std::chrono::milliseconds timeout,
                  ResponseSink& sink) override {
    seen_timeout = timeout;
    seen_url = request.url;
    Response head;
    head.status = 200;
    PLUVO_TRY(sink.OnHead(head));
    for (int i = 0; i < chunks; ++i) PLUVO_TRY(sink.OnBody("0123456789"));
    return Error();
  }
  int chunks = 3;
  std::chrono::milliseconds seen_timeout{-1};
  std::string seen_url;
};

TEST(ClientTest, ReplaceableTransportKeepsTheClientRules) {
  auto fake = std::make_shared<FakeTransport>();
  Client client({.timeout = 750ms, .transport = fake});
  Result<Response> resp = client.Do(Context::Background(), {.url = "http://x/y"});
  PLUVO_ASSERT_OK(resp);
  EXPECT_EQ(resp->body, "012345678901234567890123456789");
  EXPECT_EQ(fake->seen_timeout, 750ms);
  EXPECT_EQ(fake->seen_url, "http://x/y");

  resp = client.Do(Context::Background(), {.url = "http://x/y", .timeout = 20ms});
  EXPECT_EQ(fake->seen_timeout, 20ms);

  resp = client.Do(Context::Background(), {.url = "http://x/y", .max_response_bytes = 25});
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.error(), ErrResponseTooLarge()));
}

TEST(ClientTest, ConcurrentCallsAreIndependent) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/n", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("i"), "text/plain");
    });
  });
  Client client;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          std::string want = std::to_string(t * 100 + i);
          Result<Response> resp =
              client.Do(Context::Background(), {.url = server.URL("/n?i=" + want)});
          if (resp.ok() && resp->body == want) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace pluvo::httpclient
