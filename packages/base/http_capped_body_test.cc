/*
 * Runs CappedBody through a real Client whose transport replays fixed chunks, so the handler is
 * exercised together with the client's own streaming sink and no network is needed.
 */
#include "packages/base/http_capped_body.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::httpclient {
namespace {

// Answers every request with a status and a body in the given chunks.
class ChunkedTransport : public Transport {
 public:
  ChunkedTransport(int status, std::vector<std::string> chunks)
      : status_(status), chunks_(std::move(chunks)) {}
  // Delivers the head first and then the chunks in order. An error from the sink returns at once,
  // so the chunks after it are never delivered, as the Transport contract asks.
  Error RoundTrip(const Context&, const Request&, std::chrono::milliseconds,
                  ResponseSink& sink) override {
    Response head;
    head.status = status_;
    PLUVO_TRY(sink.OnHead(head));
    for (const std::string& chunk : chunks_) PLUVO_TRY(sink.OnBody(chunk));
    return Error();
  }

 private:
  int status_;
  std::vector<std::string> chunks_;
};

// The request keeps its default body cap, far above these few bytes, so only the handler's own cap
// can end the exchange.
Result<Response> Fetch(int status, std::vector<std::string> chunks, const StreamHandler& handler) {
  Client client({.transport = std::make_shared<ChunkedTransport>(status, std::move(chunks))});
  return client.Stream(Context::Background(), {.url = "http://peer/x"}, handler);
}

// With a cap of 5, "abc" leaves room for 2 and "def" adds "de". If over_cap is empty, "gh" still
// arrives and is dropped; if it is set, the exchange stops at "def". The kept body is "abcde" both
// ways.
TEST(CappedBodyTest, KeepsTheStatusAndTheBodyUpToItsCap) {
  const Error over = Sentinel("over the cap");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Error over_cap;
    std::string body;
    bool fails;
  } cases[] = {
      {"under the cap", {"ab", "cd"}, over, "abcd", false},
      {"exactly the cap", {"abc", "de"}, over, "abcde", false},
      {"past the cap, dropped", {"abc", "def", "gh"}, Error(), "abcde", false},
      {"past the cap, refused", {"abc", "def", "gh"}, over, "abcde", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    std::string body;
    Result<Response> got = Fetch(203, c.chunks, CappedBody(&status, &body, 5, c.over_cap));
    EXPECT_EQ(status, 203);  // kept even when the handler ends the exchange
    EXPECT_EQ(body, c.body);
    if (c.fails) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(Is(got.error(), over)) << got.error().Message();
    } else {
      PLUVO_EXPECT_OK(got);
    }
  }
}

}  // namespace
}  // namespace pluvo::httpclient
