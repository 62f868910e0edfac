// Two writers updating one document at the same expected version, on a real SQLite file and
// on the PostgreSQL test server: exactly one wins and the stored version grows by one,
// whether the writers share the service lock or only the database (as two processes do).
// Two projects written and read at once: every read sees a whole write of its project, a
// write held inside its project's lock keeps no other project waiting, and a read of one
// document beside it gets the document as last committed without waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/documentrecords/version_conflict.h"
#include "services/server/internal/service/documents/document_write_test_support.h"
#include "services/server/internal/service/documents/project_locks.h"

namespace pluvo::service::documents {
namespace {

using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

class DocumentWriteRaceTest : public testing::DocumentWriteTest {};

// Each round starts two threads that both name the version now stored, then counts the winners.
// The rounds run once for each way of locking.
TEST_P(DocumentWriteRaceTest, OneOfTwoUpdatesAtTheSameVersionWins) {
  constexpr int kRounds = 5;
  for (bool shared_lock : {true, false}) {
    SCOPED_TRACE(shared_lock ? "one service" : "two services with their own locks");
    // Each pass creates its own document, so both begin at version 1 and the round number can
    // serve as the expected version.
    const std::string id = shared_lock ? "shared" : "separate";
    PLUVO_ASSERT_OK(Create("p1", {.id = id, .title = "T", .content = "## A", .category = "prop"}));
    std::shared_ptr<Service> writers[2] = {service_, NewWriteService(shared_lock)};
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE(round);
      // Neither thread goes on to its update until both have reached the barrier, which makes the
      // two calls overlap as closely as possible.
      std::barrier start(2);
      // Each thread writes only the slot of its own index, so the results need no lock.
      Result<documentrecords::WorkspaceDocumentMutationResponse> results[2] = {Error("not run"),
                                                                               Error("not run")};
      {
        // The inner scope ends by joining both threads, so the results are complete before they
        // are read below.
        std::vector<std::jthread> threads;
        for (int w = 0; w < 2; ++w) {
          threads.emplace_back([&, w] {
            documentrecords::UpdateWorkspaceDocumentRequest update;
            update.content =
                "## A\n\nwriter " + std::to_string(w) + " round " + std::to_string(round);
            // Creation stores version 1 and each round adds one: round 3 expects version 3 and
            // leaves version 4, which round 4 then expects.
            update.expected_version = round;
            start.arrive_and_wait();
            results[w] = writers[w]->UpdateWorkspaceDocument(ctx_, "p1", id, update);
          });
        }
      }
      int wins = 0;
      for (const auto& result : results) {
        if (result.ok()) {
          ++wins;
          EXPECT_EQ(result->document.version, round + 1);
        } else {
          // The loser has to fail with a version conflict; any other error, such as one from the
          // database, fails the test.
          EXPECT_TRUE(documentrecords::IsWorkspaceVersionConflict(result.error()))
              << result.error().Message();
        }
      }
      EXPECT_EQ(wins, 1);
      EXPECT_EQ(Stored("p1", id).version, round + 1);
    }
  }
}

// Runs one writer and one reader thread for each project, four in all, and checks every document
// they get back against the text that belongs to its version.
TEST_P(DocumentWriteRaceTest, TwoProjectsAreWrittenAndReadAtOnce) {
  constexpr int kWrites = 6;
  const std::string projects[2] = {"p1", "acme-project"};
  // The text of version v ends in "round v - 1", so a read shows whether it saw one write.
  auto text = [](int round) { return "## A\n\nround " + std::to_string(round); };
  // Ties content to version: a document at version 3 must end in "round 2". A read that mixed the
  // version of one write with the content of another would fail here.
  auto whole = [&](const documentrecords::WorkspaceDocument& doc) {
    return doc.content.ends_with(text(static_cast<int>(doc.version) - 1));
  };
  for (const std::string& project : projects) {
    PLUVO_ASSERT_OK(
        Create(project, {.id = "d", .title = "T", .content = text(0), .category = "prop"}));
  }
  // Counts the writers still at work; the readers of both projects go on until it reaches zero, so
  // a reader may outlast its own project's writer.
  std::atomic<int> writing = 2;
  {
    std::vector<std::jthread> threads;
    for (const std::string& project : projects) {
      threads.emplace_back([&, project] {
        for (int round = 1; round <= kWrites; ++round) {
          documentrecords::UpdateWorkspaceDocumentRequest update;
          update.content = text(round);
          update.expected_version = round;
          auto written = service_->UpdateWorkspaceDocument(ctx_, project, "d", update);
          EXPECT_TRUE(written.ok()) << written.error().Message();
          if (written.ok()) {
            // The state returned with a write holds the one document of this project, so a
            // document of the other project showing up here would fail the test.
            EXPECT_EQ(written->state.documents.size(), 1u);
            for (const auto& doc : written->state.documents) EXPECT_TRUE(whole(doc)) << doc.content;
          }
        }
        // Reached even after a failed update, because EXPECT_TRUE does not leave the loop; without
        // this step the readers would never stop.
        --writing;
      });
      threads.emplace_back([&, project] {
        // Highest version this reader has met. Versions may repeat between reads but must not
        // fall.
        int64_t seen = 0;
        while (writing > 0) {
          auto one = service_->GetWorkspaceDocument(ctx_, project, "d");
          // A failed ASSERT returns from this lambda only, so it ends this reader while the other
          // threads carry on.
          ASSERT_TRUE(one.ok()) << one.error().Message();
          ASSERT_TRUE(one->has_value());
          EXPECT_TRUE(whole(**one)) << (*one)->content;
          EXPECT_GE((*one)->version, seen) << "a read went back";
          seen = (*one)->version;
          auto listed = service_->ListWorkspaceDocuments(ctx_, project);
          ASSERT_TRUE(listed.ok()) << listed.error().Message();
          for (const auto& doc : listed->documents) EXPECT_TRUE(whole(doc)) << doc.content;
        }
      });
    }
  }
  // Creation gives version 1 and the six updates add one each, so both projects end at version 7.
  for (const std::string& project : projects) EXPECT_EQ(Stored(project, "d").version, kWrites + 1);
}

TEST_P(DocumentWriteRaceTest, AHeldWriteOfOneProjectKeepsNoOtherProjectWaiting) {
  for (const std::string project : {"p1", "acme-project"}) {
    PLUVO_ASSERT_OK(
        Create(project, {.id = "d", .title = "T", .content = "## A", .category = "prop"}));
  }
  // The write of p1 stops inside its project's lock until the other project is done.
  std::latch held(1);
  std::latch release(1);
  // The hook runs on the thread that is writing. For p1 it reports that the lock is held and then
  // blocks; for other projects it returns at once. It is set after the documents are created, so
  // those writes do not stop in it. The latch starts at one, so only one write of p1 may pass
  // through while the hook is set.
  internal::SetProjectWriteHookForTesting([&](std::string_view project) {
    if (project != "p1") return;
    held.count_down();
    release.wait();
  });
  auto update = [&](const std::string& project, const std::string& text) {
    documentrecords::UpdateWorkspaceDocumentRequest request;
    request.content = "## A\n\n" + text;
    request.expected_version = 1;
    return service_->UpdateWorkspaceDocument(ctx_, project, "d", request);
  };
  auto first = std::async(std::launch::async, [&] { return update("p1", "first"); });
  // The other project must not start before p1 is inside its lock, or it could finish early and
  // prove nothing.
  held.wait();
  // Covers an update, both kinds of read and a folder creation, so a wait on p1 in any of them
  // keeps this future from becoming ready. Version 2 is the created version 1 plus this update.
  auto other = std::async(std::launch::async, [&] {
    auto written = update("acme-project", "other");
    auto one = service_->GetWorkspaceDocument(ctx_, "acme-project", "d");
    auto listed = service_->ListWorkspaceDocuments(ctx_, "acme-project");
    auto folder = service_->CreateDocumentFolder(ctx_, "acme-project", {.name = "F"});
    return written.ok() && one.ok() && one->has_value() && (*one)->version == 2 && listed.ok() &&
           listed->documents.size() == 1 && folder.ok();
  });
  // Polls with a zero timeout, so a blocked project shows up as false here instead of hanging the
  // test.
  const bool other_done = testsupport::Eventually(
      [&] { return other.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // The release comes before any check of the outcome. The future of std::async waits for its
  // thread when destroyed, so leaving the test with p1 still held would never finish.
  release.count_down();
  internal::SetProjectWriteHookForTesting(nullptr);
  EXPECT_TRUE(other_done) << "the other project waited for the held write";
  EXPECT_TRUE(other.get());
  auto written = first.get();
  PLUVO_ASSERT_OK(written);
  EXPECT_EQ(written->document.version, 2);
  EXPECT_TRUE(Stored("p1", "d").content.ends_with("first"));
}

// Holds an update inside the lock of p1, reads the same document meanwhile, and reads it again
// once the update has finished.
TEST_P(DocumentWriteRaceTest, AReadBesideAHeldWriteOfItsProjectGetsTheCommittedDocument) {
  PLUVO_ASSERT_OK(
      Create("p1", {.id = "d", .title = "T", .content = "## A\n\nold", .category = "prop"}));
  std::latch held(1);
  std::latch release(1);
  internal::SetProjectWriteHookForTesting([&](std::string_view project) {
    if (project != "p1") return;
    held.count_down();
    release.wait();
  });
  auto write = std::async(std::launch::async, [&] {
    documentrecords::UpdateWorkspaceDocumentRequest request;
    request.content = "## A\n\nnew";
    request.expected_version = 1;
    return service_->UpdateWorkspaceDocument(ctx_, "p1", "d", request);
  });
  held.wait();
  // The read has a thread of its own so that the test thread stays free to release the writer if
  // the read blocks.
  auto read = std::async(std::launch::async,
                         [&] { return service_->GetWorkspaceDocument(ctx_, "p1", "d"); });
  const bool read_done = testsupport::Eventually(
      [&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // Released only after read_done is settled, so a read that counts as done finished while the
  // write was still held.
  release.count_down();
  internal::SetProjectWriteHookForTesting(nullptr);
  EXPECT_TRUE(read_done) << "the read waited for the write in progress";
  auto before = read.get();
  PLUVO_ASSERT_OK(before);
  ASSERT_TRUE(before->has_value());
  // The held update has not been committed, so the read must give version 1 with the old text, not
  // the new text or a mix.
  EXPECT_EQ((*before)->version, 1);
  EXPECT_TRUE((*before)->content.ends_with("old")) << (*before)->content;
  // Waiting for the update to return makes the next read certain to come after it, so that read
  // must show version 2 and the new text.
  PLUVO_ASSERT_OK(write.get());
  auto after = service_->GetWorkspaceDocument(ctx_, "p1", "d");
  PLUVO_ASSERT_OK(after);
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ((*after)->version, 2);
  EXPECT_TRUE((*after)->content.ends_with("new")) << (*after)->content;
}

// Runs every test above once for each engine in kEngines.
INSTANTIATE_TEST_SUITE_P(Engines, DocumentWriteRaceTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::documents
