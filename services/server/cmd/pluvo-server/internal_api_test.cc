/*
 * Checks the token's form, then publishes for several listen hosts and starts a real shell after
 * each to see which URL and token it inherits.
 */
#include "services/server/cmd/pluvo-server/internal_api.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::cmd {
namespace {

// An empty string passes too, so callers check the length separately.
bool LowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What a child process started now sees of the two variables.
std::string ChildSees() {
  // The inner quotes are escaped and the dollar signs reach the shell, so the child expands the
  // variables from its inherited environment.
  FILE* child =
      ::popen("printf '%s %s' \"$VESK_INTERNAL_API_URL\" \"$VESK_INTERNAL_API_TOKEN\"", "r");
  if (child == nullptr) return "";
  std::string out;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, child)) out.append(buffer, n);
  ::pclose(child);
  return out;
}

TEST(InternalAPITest, TokensAre128RandomBitsInLowercaseHex) {
  Result<std::string> first = GenerateServeInternalToken();
  Result<std::string> second = GenerateServeInternalToken();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->size(), 32u);
  EXPECT_TRUE(LowerHex(*first)) << *first;
  EXPECT_NE(*first, *second);
}

TEST(InternalAPITest, ChildProcessesSeeTheBridgeURLAndToken) {
  struct Case {
    std::string host;
    std::string url;
  };
  const Case cases[] = {
      {"", "http://127.0.0.1:4242"},
      {"0.0.0.0", "http://127.0.0.1:4242"},
      {"::", "http://127.0.0.1:4242"},
      {"::1", "http://[::1]:4242"},
      {"192.168.1.9", "http://192.168.1.9:4242"},
  };
  for (const Case& c : cases) {
    Result<InternalAPI> api = PublishInternalAPI(c.host, 4242);
    PLUVO_ASSERT_OK(api);
    EXPECT_EQ(api->url, c.url);
    EXPECT_EQ(api->token.size(), 32u);
    // The environment still holds the previous case's pair, so from the second case on a match
    // also shows that publishing overwrites it.
    EXPECT_EQ(ChildSees(), c.url + " " + api->token);
  }
}

}  // namespace
}  // namespace pluvo::cmd
