/*
 * Runs the marketplace service against a fake HTTP backend, with in-memory hooks standing in for
 * the installed packs, the decoder and the commit. Jobs run on the service's own threads, so the
 * tests start one, poll Operations until its status is final and then look at the commits, the
 * request counts and the spool directory. Closing the artifact gate holds a download in flight,
 * which lets a test act on a running job; opening it lets the transfer go on. Two tests build a
 * service of their own, where they need another account or different hooks.
 */
#include "packages/commercialruntime/marketplace/marketplace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/commercialruntime/testing/fake_business.h"

namespace pluvo::commercialruntime::marketplace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PackEnvelope;
using testing::FakeBusinessService;
using testing::TestAccount;

// Artifacts of these tests: "<package>|<release>|<version>|<payload>".
Result<Release> DecodeTestArtifact(std::string_view artifact) {
  // "acme|rel-1|1.0.0|zip" splits into the four parts wanted. A payload must not contain "|"
  // itself, or the count is off and the artifact is refused.
  std::vector<std::string> parts = strings::Split(artifact, "|");
  if (parts.size() != 4) return Error("unreadable artifact");
  return Release{.package_id = parts[0], .release_id = parts[1], .version = parts[2],
                 .payload = parts[3]};
}

// Holds the fake backend, a test account and one service whose hooks read and write the maps
// below. The hooks run on the service's runner thread and the route on a server thread, so what
// they share with the test is guarded by mu_.
class MarketplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.server().Get(R"(/api/v1/prompt-packs/releases/([^/]+)/artifact)",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         // May block while the gate is closed, so mu_ is taken only afterwards.
                         // Holding it here would stall the hooks and any test that wants the lock.
                         std::optional<std::string> archive = artifacts_.Await(req.matches[1]);
                         std::lock_guard lock(mu_);
                         if (refuse_tokens_.count(req.get_header_value("Authorization"))) {
                           res.status = 401;
                           return;
                         }
                         if (!archive) {
                           res.status = 404;
                           return;
                         }
                         res.set_content(*archive, "application/octet-stream");
                       });
    testing::ServeRefresh(fake_);
    fake_.Start();
    account_ = std::make_unique<TestAccount>(fake_.url());
    Options options{.base_url = fake_.url(),
                    .account = kolvaneapi::AccountOf(account_->service.get()),
                    .maximum_bytes = 1 << 20,
                    .temp_dir = spool_dir_};
    options.existing = [this](const Context&, std::string_view id) -> Result<Installed> {
      std::lock_guard lock(mu_);
      auto it = installed_.find(std::string(id));
      if (it == installed_.end()) return Installed{};
      // An empty string in the map is reported as found without a release id, which the service
      // treats as a pack made on this machine.
      return Installed{.found = true, .release_id = it->second};
    };
    options.decode = [](const Context&, std::string_view artifact, const ReleaseRequest&) {
      return DecodeTestArtifact(artifact);
    };
    // The same decoder serves both modes; without this hook, every update that reaches decoding
    // would fail.
    options.decode_update = options.decode;
    options.commit = [this](const Context&, const Release& release) -> Error {
      std::lock_guard lock(mu_);
      // The spool file is removed only when Install returns, so it must still be on disk during
      // the commit.
      spool_seen_during_commit_ = !fs::is_empty(spool_dir_);
      commits_.push_back(release);
      // Makes the next job see this release as installed, so one test can go from an install to a
      // repeat and on to an update.
      installed_[release.package_id] = release.release_id;
      return Error();
    };
    options.retained_entries = [](const Context&, const Release& release) {
      return Result<std::vector<std::string>>(
          std::vector<std::string>{"kept · " + release.package_id + "/x"});
    };
    auto svc = Service::New(std::move(options));
    PLUVO_ASSERT_OK(svc);
    svc_ = std::move(svc).value();
  }
  void TearDown() override {
    // The gate opens first so that a held request can finish. The service is then destroyed by
    // hand: it is declared before the maps and the mutex, so the default order would destroy those
    // while a runner might still use them.
    Open();
    svc_.reset();
  }

  // Close and Open work the gate of the fake's downloads, not the service; svc_->Close() is the
  // service's own.
  void Close() { artifacts_.Close(); }
  void Open() { artifacts_.Open(); }
  void Artifact(const std::string& pkg, const std::string& rel, std::string payload = "zip") {
    // Stored under the release id alone. The package is named only in the content, so a test can
    // serve an artifact that belongs to another package.
    artifacts_.Put(rel, pkg + "|" + rel + "|1.0.0|" + payload);
  }
  // The operation once it is final.
  Operation Final(const std::string& id) {
    Operation out;
    // Polls as the current sign-in, so it finds only that account's jobs. If the job doesn't
    // settle in time, the expectation fails and an empty operation is returned.
    EXPECT_TRUE(testsupport::Eventually([&] {
      auto ops = svc_->Operations(ctx_);
      if (!ops.ok()) return false;
      for (const Operation& op : *ops) {
        if (op.id == id && op.status != "downloading" && op.status != "verifying" &&
            op.status != "installing") {
          out = op;
          return true;
        }
      }
      return false;
    })) << id;
    return out;
  }

  FakeBusinessService fake_;
  std::unique_ptr<TestAccount> account_;
  testsupport::TempDir dir_;
  // Not created by the fixture: the service makes it for the first spool file. The initializer
  // reads dir_, which must therefore be declared earlier.
  std::string spool_dir_ = dir_.path() + "/.quorvel-pluvo";
  std::unique_ptr<Service> svc_;
  Context ctx_ = Context::Background();

  testing::ReleaseArtifacts artifacts_;
  // Guards the containers below. Tests read commits_ without it only when no job is running.
  std::mutex mu_;
  // Package id to installed release id; an empty release id marks a pack made on this machine.
  std::map<std::string, std::string> installed_;
  // Whole Authorization header values, such as "Bearer access-1", that the download route answers
  // with 401.
  std::set<std::string> refuse_tokens_;
  std::vector<Release> commits_;
  bool spool_seen_during_commit_ = false;
};

TEST_F(MarketplaceTest, InstallsDownloadVerifyAndCommitUnderTheSignIn) {
  account_->SignIn();
  Artifact("acme", "rel-1", "archive");
  // Keeps the first job downloading, so the starts below are sure to meet an active job.
  Close();
  auto op = svc_->Start(ctx_, "acme", "rel-1");
  PLUVO_ASSERT_OK(op);
  EXPECT_EQ(op->status, "downloading");
  // 16 random bytes written as hexadecimal give 32 characters.
  EXPECT_EQ(op->id.size(), 32u);
  // Repeating the start is harmless; anything else waits.
  auto again = svc_->Start(ctx_, "acme", "rel-1");
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ(again->id, op->id);
  // The same ids in the other mode are a different job, so this is refused and not answered with
  // the running one.
  EXPECT_EQ(svc_->StartUpdate(ctx_, "acme", "rel-1").error().Message(),
            "请等待当前技能包安装完成，或先取消安装");
  EXPECT_EQ(svc_->Start(ctx_, "other", "rel-9").error().Message(),
            "请等待当前技能包安装完成，或先取消安装");
  Open();
  Operation done = Final(op->id);
  EXPECT_EQ(done.status, "succeeded");
  EXPECT_EQ(done.error, "");
  ASSERT_EQ(commits_.size(), 1u);
  EXPECT_EQ(commits_[0].payload, "archive");
  EXPECT_FALSE(commits_[0].update);
  EXPECT_EQ(fake_.Last("GET /api/v1/prompt-packs/releases/rel-1/artifact").authorization,
            "Bearer access-1");
  // The download was spooled in the configured directory, owner-only, and is gone now.
  EXPECT_TRUE(spool_seen_during_commit_);
  // No wait is needed: Install has returned, and with it the spool file's destructor has run,
  // before Run makes the status final.
  EXPECT_TRUE(fs::is_empty(spool_dir_));
  EXPECT_EQ(fs::status(spool_dir_).permissions() & fs::perms::all, fs::perms::owner_all);

  // Installed already: done without a download.
  int downloads = fake_.Count("GET /api/v1/prompt-packs/releases/");
  auto same = svc_->Start(ctx_, "acme", "rel-1");
  PLUVO_ASSERT_OK(same);
  EXPECT_EQ(Final(same->id).status, "succeeded");
  // An unchanged count proves that the repeated start sent no download request.
  EXPECT_EQ(fake_.Count("GET /api/v1/prompt-packs/releases/"), downloads);

  // An update records the release it replaces and the entries it keeps.
  Artifact("acme", "rel-2");
  auto update = svc_->StartUpdate(ctx_, "acme", "rel-2");
  PLUVO_ASSERT_OK(update);
  Operation updated = Final(update->id);
  EXPECT_EQ(updated.status, "succeeded");
  EXPECT_EQ(updated.retained_entries, std::vector<std::string>{"kept · acme/x"});
  ASSERT_EQ(commits_.size(), 2u);
  EXPECT_TRUE(commits_[1].update);
  // The first commit put rel-1 in installed_, which the existing hook reported to this update.
  EXPECT_EQ(commits_[1].previous_release_id, "rel-1");
}

TEST_F(MarketplaceTest, RefusalsEndJobsWithTheirUserMessage) {
  account_->SignIn();
  {
    // The existing hook reads this map on the runner thread, so it is filled under the lock even
    // before the first job.
    std::lock_guard lock(mu_);
    installed_["mine"] = "";  // made on this machine
    installed_["old"] = "rel-0";
  }
  Artifact("someone-else", "rel-x");
  Artifact("mine", "rel-m");
  struct Case {
    std::string pkg, rel;
    bool update;
    std::string error;
  };
  // The first three are refused by what is installed, before any download. The fourth passes the
  // download and the decoder, then fails the identity check, as its artifact names "someone-else".
  // The fifth has no artifact and gets a 404. The last fails although rel-m can be downloaded,
  // because an update needs an installed pack.
  const std::vector<Case> cases = {
      {"mine", "rel-m", false, "本机已有该技能包，当前内容已保留。"},
      {"mine", "rel-m", true, "本机已有该技能包，当前内容已保留。"},
      {"old", "rel-1", false, "本机已有该技能包，当前内容已保留。"},
      {"acme", "rel-x", false, "安装失败，请刷新权限后重试。"},  // names another package
      {"acme", "rel-missing", false, "安装失败，请刷新权限后重试。"},
      {"ghost", "rel-m", true, "安装失败，请刷新权限后重试。"},  // nothing to update
  };
  for (const Case& c : cases) {
    auto op = c.update ? svc_->StartUpdate(ctx_, c.pkg, c.rel) : svc_->Start(ctx_, c.pkg, c.rel);
    PLUVO_ASSERT_OK(op) << c.pkg;
    // Waiting here also clears the way for the next case, which would be refused as busy while
    // this job runs.
    Operation done = Final(op->id);
    EXPECT_EQ(done.status, "failed") << c.pkg;
    EXPECT_EQ(done.error, c.error) << c.pkg;
  }
  EXPECT_TRUE(commits_.empty());
  EXPECT_TRUE(fs::is_empty(spool_dir_));

  // Identifiers are checked before the account: even signed out.
  account_->SignOut();
  // One id is too long at 65 characters, the other begins with a dot. Getting the id message while
  // signed out shows that the ids are checked first.
  for (const std::string& bad : {std::string(65, 'a'), std::string(".acme")}) {
    EXPECT_EQ(svc_->Start(ctx_, bad, "rel-1").error().Message(), "技能包标识无效");
  }
  // With valid ids the start gets as far as the credential lookup, which fails now.
  EXPECT_TRUE(Is(svc_->Start(ctx_, "acme", "rel-1").error(), account::ErrSignInExpired()));
}

TEST_F(MarketplaceTest, CancelStopsDownloadsOfTheOwnSignInOnly) {
  account_->SignIn();
  Artifact("acme", "rel-1");
  // Without the closed gate the job could finish before the cancel arrives.
  Close();
  auto op = svc_->Start(ctx_, "acme", "rel-1");
  PLUVO_ASSERT_OK(op);
  EXPECT_EQ(svc_->Cancel(ctx_, "no-such-job").error().Message(), "安装任务不存在");
  auto cancelled = svc_->Cancel(ctx_, op->id);
  PLUVO_ASSERT_OK(cancelled);
  // Cancel answers with a copy taken under the service's lock, before the runner can record the
  // end; the final status has to be polled for.
  EXPECT_EQ(cancelled->status, "downloading");
  Operation done = Final(op->id);
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.error, "");
  Open();

  // Another account sees neither the job nor may cancel it.
  account_->SignIn("access-b", "user-2");
  auto ops = svc_->Operations(ctx_);
  PLUVO_ASSERT_OK(ops);
  EXPECT_TRUE(ops->empty());
  // The same message as for an unknown id, so the answer doesn't tell user-2 that the job exists.
  EXPECT_EQ(svc_->Cancel(ctx_, op->id).error().Message(), "安装任务不存在");
  EXPECT_TRUE(commits_.empty());
}

// One sign-in that never changes; its WithCredential holds no lock, so a test can call the
// service while a commit runs.
class FixedAccount : public kolvaneapi::Account {
 public:
  Result<account::Credential> CurrentCredential(const Context&) override { return cred_; }
  // Answers a rejected token with the same credential, so the sign-in never appears to change.
  Result<account::Credential> RefreshRejected(const Context&, std::string_view) override {
    return cred_;
  }
  Error WithCredential(const account::Credential&, const std::function<Error()>& fn) override {
    return fn();
  }
  account::Credential cred_{.revision = 1, .access_token = "access-1", .subject_id = "user-1"};
};

TEST_F(MarketplaceTest, CancelLeavesACommitThatRuns) {
  Artifact("acme", "rel-1");
  std::mutex commit_mu;
  std::condition_variable commit_cv;
  // Both flags are guarded by commit_mu: the commit sets the first, the test sets the second.
  bool committing = false, release = false;
  // A commit that waits until the test has tried to cancel it.
  auto options = Options{.base_url = fake_.url(),
                         .account = std::make_shared<FixedAccount>(),
                         .maximum_bytes = 1 << 20,
                         .temp_dir = spool_dir_};
  options.existing = [](const Context&, std::string_view) { return Result<Installed>(Installed{}); };
  options.decode = [](const Context&, std::string_view a, const ReleaseRequest&) {
    return DecodeTestArtifact(a);
  };
  options.commit = [&](const Context&, const Release&) -> Error {
    std::unique_lock lock(commit_mu);
    committing = true;
    commit_cv.notify_all();
    // The predicate also covers the case where the flag was set before the wait began.
    commit_cv.wait(lock, [&] { return release; });
    return Error();
  };
  // Declared after the mutex, the condition variable and the flags, so it is destroyed first and
  // joins its runner while they still exist.
  auto svc = Service::New(std::move(options));
  PLUVO_ASSERT_OK(svc);
  auto op = (*svc)->Start(ctx_, "acme", "rel-1");
  PLUVO_ASSERT_OK(op);
  {
    std::unique_lock lock(commit_mu);
    // Once the commit has been entered the status is already "installing", since Install sets it
    // before calling the hook.
    commit_cv.wait(lock, [&] { return committing; });
  }
  auto c = (*svc)->Cancel(ctx_, op->id);
  PLUVO_ASSERT_OK(c);
  EXPECT_EQ(c->status, "installing");
  {
    std::lock_guard lock(commit_mu);
    release = true;
  }
  commit_cv.notify_all();
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto ops = (*svc)->Operations(ctx_);
    // Ending as "succeeded" and not "cancelled" shows that the cancel left the running commit
    // alone.
    return ops.ok() && !ops->empty() && (*ops)[0].status == "succeeded";
  }));
}

TEST_F(MarketplaceTest, RefusedTokensAreRefreshedOnceAndSignInChangesStopTheJob) {
  account_->SignIn();
  Artifact("acme", "rel-1");
  {
    std::lock_guard lock(mu_);
    // The first download with access-1 gets a 401. The refresh then yields refreshed-1, which is
    // not in the set, so the second request succeeds: two requests in all.
    refuse_tokens_.insert("Bearer access-1");
  }
  auto op = svc_->Start(ctx_, "acme", "rel-1");
  PLUVO_ASSERT_OK(op);
  EXPECT_EQ(Final(op->id).status, "succeeded");
  EXPECT_EQ(fake_.Count("GET /api/v1/prompt-packs/releases/rel-1/artifact"), 2);
  EXPECT_EQ(fake_.Last("GET /api/v1/prompt-packs/releases/rel-1/artifact").authorization,
            "Bearer refreshed-1");

  // A refresh that answers another account stops the job.
  FakeBusinessService other;
  testing::ServeRefresh(other, "user-2");
  // Refuses each token, so the job has to ask for a refresh, and that answers with user-2.
  other.server().Get(R"(/api/v1/prompt-packs/releases/([^/]+)/artifact)",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  other.Start();
  TestAccount acct(other.url());
  acct.SignIn();
  Options options{.base_url = other.url(),
                  .account = kolvaneapi::AccountOf(acct.service.get()),
                  .maximum_bytes = 1 << 20,
                  .temp_dir = spool_dir_};
  options.existing = [](const Context&, std::string_view) { return Result<Installed>(Installed{}); };
  options.decode = [](const Context&, std::string_view a, const ReleaseRequest&) {
    return DecodeTestArtifact(a);
  };
  options.commit = [](const Context&, const Release&) { return Error(); };
  // Declared after the fake backend and the account it uses, so it is destroyed, and its runner
  // joined, before them.
  auto svc = Service::New(std::move(options));
  PLUVO_ASSERT_OK(svc);
  auto switched = (*svc)->Start(ctx_, "acme", "rel-1");
  PLUVO_ASSERT_OK(switched);
  // The refreshed session belongs to user-2, who does not see the job; a start of theirs is
  // accepted once the job has ended.
  ASSERT_TRUE(testsupport::Eventually([&] { return (*svc)->Start(ctx_, "acme", "rel-2").ok(); }));
  (*svc)->Close();
  // A single request for rel-1: the job was not retried with the token of user-2.
  EXPECT_EQ(other.Count("GET /api/v1/prompt-packs/releases/rel-1/artifact"), 1);
  acct.SignIn();  // back to user-1, who sees the job
  auto ops = (*svc)->Operations(ctx_);
  PLUVO_ASSERT_OK(ops);
  // The rel-2 job was started by user-2, so user-1 sees only the first one.
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].status, "failed");
  EXPECT_EQ((*ops)[0].error, "账号已切换或登录失效，本次安装已停止。");
}

TEST_F(MarketplaceTest, KeepsTheNewestOperations) {
  account_->SignIn();
  std::vector<std::string> ids;
  // 40 jobs are 8 more than the service keeps, so the first 8 must drop out.
  for (int i = 0; i < 40; ++i) {
    std::string rel = "rel-" + std::to_string(i);
    {
      std::lock_guard lock(mu_);
      // Set to the very release about to be started, so Install ends after confirming the sign-in.
      installed_["acme"] = rel;  // each is installed already: no download
    }
    auto op = svc_->Start(ctx_, "acme", rel);
    PLUVO_ASSERT_OK(op);
    // Each job must end before the next start, which would otherwise be refused as busy.
    Final(op->id);
    ids.push_back(op->id);
  }
  auto ops = svc_->Operations(ctx_);
  PLUVO_ASSERT_OK(ops);
  ASSERT_EQ(ops->size(), kMaxOperations);
  EXPECT_EQ(ops->front().id, ids.back());
  // 40 - 32 = 8: ids[0] to ids[7] were dropped, and ids[8] is the oldest one left.
  EXPECT_EQ(ops->back().id, ids[40 - kMaxOperations]);
}

TEST_F(MarketplaceTest, CloseCancelsTheRunningJobAndRefusesNewOnes) {
  account_->SignIn();
  Artifact("acme", "rel-1");
  Close();
  auto op = svc_->Start(ctx_, "acme", "rel-1");
  PLUVO_ASSERT_OK(op);
  // On a thread of its own because Close blocks until the runner has been joined, while the test
  // wants to watch the status change.
  std::thread closer([&] { svc_->Close(); });
  // The fake holds the download until the job's context ends and the transfer is dropped.
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto ops = svc_->Operations(ctx_);
    return ops.ok() && (*ops)[0].status == "cancelled";
  }));
  // Opened only after "cancelled" was seen, so it was the cancellation and not the end of the
  // download that stopped the job. The fake's held request can now finish.
  Open();
  closer.join();
  // The ids are valid and the account is signed in, so the start gets as far as the closed check.
  EXPECT_EQ(svc_->Start(ctx_, "acme", "rel-2").error().Message(), "工作区已关闭");
  // Read after the join, when the runner has ended and its spool file is removed.
  EXPECT_TRUE(fs::is_empty(spool_dir_));
}

}  // namespace
}  // namespace pluvo::commercialruntime::marketplace
