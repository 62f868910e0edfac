/*
 * Runs a transcript against the real media facade and asset library instead of a recording double.
 * One assistant text turn is appended, then the line on disk and the library's listing are
 * compared, so that both sides agree on the saved file. The suite is repeated for each engine in
 * kEngines.
 */
#include "services/server/internal/service/generation/transcripts/media_assets_transcript_media.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/generation/transcripts/transcripts.h"

namespace pluvo::service::generation::transcripts {
namespace {

// Builds the facade on the database and root directory provided by the library fixture.
class FacadeTranscriptTest : public assetcatalog::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function, so it has to be checked
    // here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto repo = std::make_shared<repository::media::MediaAssetRepository>(db_);
    auto projects = std::make_shared<repository::projects::WorkspaceRepository>(db_);
    media_ = std::make_unique<media::MediaAssets>(media::MediaAssets::NewMediaAssetsFromRepository(
        repo, root_ + "/library", root_, projects, Error()));
    // Attached before any test body runs, so the turn's text is saved through this library.
    media_->SetLibrary(std::make_shared<assetcatalog::Library>(Options()));
  }

  std::unique_ptr<media::MediaAssets> media_;
};

// The scope "studio" makes the conversation file-backed, and the kind "text" makes the assistant's
// content a side file.
TEST_P(FacadeTranscriptTest, TextTurnSavedAsLibraryTextListedInTheLine) {
  Transcripts transcripts(MediaAssetsTranscriptMedia(*media_));
  tasks::GenerationConversationRecord conversation;
  conversation.id = "conv-9";
  conversation.scope_id = "studio";
  conversation.kind = "text";
  conversation.created_at = "2026-04-01T00:00:00Z";
  domain::generationrecords::GenerationMessageResponse turn;
  turn.id = "turn-1";
  turn.status = "completed";
  turn.text = "a short story";
  transcripts.AppendAssistant(conversation, turn);

  // Asks for the directory again after the append; the call gives the same path for the same
  // conversation.
  std::string dir = transcripts.SessionDirectory(conversation);
  ASSERT_FALSE(dir.empty());
  std::ifstream in(dir + "/transcript.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  nlohmann::ordered_json entry = nlohmann::ordered_json::parse(line);
  ASSERT_EQ(entry["files"].size(), 1u);

  auto listed = media_->List("");
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  const media::MediaAsset& saved = listed->front();
  EXPECT_EQ(saved.filename, "turn-1.txt");
  EXPECT_EQ(saved.kind, "text");
  EXPECT_EQ(saved.mime_type, "text/plain");
  // The path in the line must be the library's own path for the asset, or a reader of the
  // transcript could not find the text.
  EXPECT_EQ(saved.relative_path, entry["files"][0]);
  EXPECT_FALSE(saved.relative_path.empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, FacadeTranscriptTest, repository::projects::testing::kEngines,
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::service::generation::transcripts
