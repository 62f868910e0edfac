/*
 * Checks the credential adapter against an account source with fixed answers. One test follows
 * every field through both calls, and the other makes the source fail and compares the errors by
 * identity. The adapter is reached through its factory and the provider's interface, as the
 * provider would use it.
 */
#include "services/server/internal/app/generationwiring/webtransport/quorvel_plugin_credentials.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::app::generationwiring::webtransport {
namespace {

// Returns the current or the refreshed record, or the error in fail once a test sets one.
class FixedAccountSource : public service::generation::core::QuorvelCredentialSource {
 public:
  Result<service::generation::core::QuorvelCredential> Current(const Context&) override {
    if (fail) return fail;
    return current;
  }
  Result<service::generation::core::QuorvelCredential> RefreshRejected(
      const Context&, std::string_view rejected) override {
    // Copied into a string because the view may not outlive the call, and recorded before the
    // failure check so that failing calls leave it too.
    last_rejected = std::string(rejected);
    if (fail) return fail;
    return refreshed;
  }

  // All field values differ from one another, so two swapped fields cannot go unnoticed.
  service::generation::core::QuorvelCredential current{.benefit_source = "team",
                                                       .access_token = "token-1",
                                                       .subject_id = "subject-1",
                                                       .operation_id = "op-1"};
  // Differs from the current record in every field, so a refresh wrongly answered from Current
  // would fail the test.
  service::generation::core::QuorvelCredential refreshed{.benefit_source = "personal",
                                                         .access_token = "token-2",
                                                         .subject_id = "subject-2",
                                                         .operation_id = "op-2"};
  Error fail;
  std::string last_rejected;
};

TEST(QuorvelPluginCredentialsTest, CopiesEachFieldByName) {
  auto account = std::make_shared<FixedAccountSource>();
  std::shared_ptr<provider::CredentialSource> credentials = NewQuorvelCredentials(account);

  Result<provider::Credential> current = credentials->Current(Context::Background());
  PLUVO_ASSERT_OK(current);
  EXPECT_EQ(current->access_token, "token-1");
  EXPECT_EQ(current->subject_id, "subject-1");
  EXPECT_EQ(current->operation_id, "op-1");
  EXPECT_EQ(current->benefit_source, "team");

  Result<provider::Credential> refreshed =
      credentials->RefreshRejected(Context::Background(), "token-1");
  PLUVO_ASSERT_OK(refreshed);
  // The rejected token must reach the account source, which is told by it which token was refused.
  EXPECT_EQ(account->last_rejected, "token-1");
  EXPECT_EQ(refreshed->access_token, "token-2");
  EXPECT_EQ(refreshed->subject_id, "subject-2");
  EXPECT_EQ(refreshed->operation_id, "op-2");
  EXPECT_EQ(refreshed->benefit_source, "personal");
}

TEST(QuorvelPluginCredentialsTest, ErrorsComeBackUnchanged) {
  auto account = std::make_shared<FixedAccountSource>();
  account->fail = Error("not signed in", ErrorKind::kDenied);
  std::shared_ptr<provider::CredentialSource> credentials = NewQuorvelCredentials(account);
  // SameAs is stricter than comparing messages: an error rebuilt with the same text would not do.
  EXPECT_TRUE(credentials->Current(Context::Background()).error().SameAs(account->fail));
  EXPECT_TRUE(
      credentials->RefreshRejected(Context::Background(), "t").error().SameAs(account->fail));

  // Without a source every call fails instead of reaching nothing.
  EXPECT_FALSE(NewQuorvelCredentials(nullptr)->Current(Context::Background()).ok());
}

}  // namespace
}  // namespace pluvo::app::generationwiring::webtransport
