/*
 * Checks which conversations get a transcript, where it lies, what its lines hold and how failures
 * are absorbed. The tests write through Transcripts into a temporary workspace, then read
 * transcript.jsonl back and compare it with the text saves recorded by a media double. As appends
 * report no errors, failures are seen through what is missing: an absent "files" key, an empty
 * directory path or no recorded save.
 */
#include "services/server/internal/service/generation/transcripts/transcripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/platform/timestamp/timestamp.h"

namespace pluvo::service::generation::transcripts {
namespace {

using nlohmann::ordered_json;
using tasks::GenerationConversationRecord;

// Serves as a response message whose turn has blank text, and is then expected both as content and
// as saved text.
constexpr char kEmptyTextMessage[] = "文本生成已完成，但未返回文本。";

// Media that records every text save and answers with a fixed path, or fails.
class RecordingMedia : public TranscriptMedia {
 public:
  struct Save {
    std::string text;
    std::string file_name;
    TranscriptTextOptions options;
  };

  explicit RecordingMedia(std::string root) : root_(std::move(root)) {}

  std::string WorkspaceRoot() const override { return root_; }
  Result<std::string> SaveText(std::string_view text, std::string_view file_name,
                               const TranscriptTextOptions& options) const override {
    // The interface's methods are const, so the lock and the list are mutable to let a save be
    // recorded.
    std::lock_guard<std::mutex> lock(mu_);
    saves_.push_back({std::string(text), std::string(file_name), options});
    // Checked after the record is made, so a failing save is still listed in Saves().
    if (fail) return Sentinel("library unavailable");
    // The path is derived from the file name, so a test can work out what the line's files must
    // hold.
    return "library/texts/" + std::string(file_name);
  }

  std::vector<Save> Saves() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Returned as a copy, so the caller can read it after the lock is released.
    return saves_;
  }

  bool fail = false;

 private:
  std::string root_;
  mutable std::mutex mu_;
  mutable std::vector<Save> saves_;
};

// The creation time is fixed in March 2026, which is why SessionPath expects the "2026-03"
// directory.
GenerationConversationRecord Conversation(std::string id, std::string scope, std::string kind) {
  GenerationConversationRecord c;
  c.id = std::move(id);
  c.scope_id = std::move(scope);
  c.kind = std::move(kind);
  c.created_at = "2026-03-05T10:00:00Z";
  return c;
}

// A missing file gives no lines, and a line that is not valid JSON throws and fails the test.
std::vector<ordered_json> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<ordered_json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(ordered_json::parse(line));
  return lines;
}

// The umask the directory and file modes are checked under, restored afterwards.
class Umask022 {
 public:
  // The umask belongs to the whole process and umask() returns the old one, which is the way to
  // learn what to restore.
  Umask022() : previous_(::umask(022)) {}
  ~Umask022() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Gives each test its own workspace, and keeps a handle on the media that transcripts_ shares, so
// saves can be inspected afterwards.
class TranscriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A subdirectory of the temporary directory, which leaves room for a sibling outside the
    // workspace in the symbolic link test.
    root_ = dir_.Join("workspace");
    std::filesystem::create_directories(root_);
    media_ = std::make_shared<RecordingMedia>(root_);
    transcripts_ = Transcripts(media_);
  }

  // Spells the layout out by hand instead of asking the code under test, so a change to it shows
  // up here.
  std::string SessionPath(std::string_view kind_dir, std::string_view id) const {
    return root_ + "/.quorvel-pluvo/toolbox/" + std::string(kind_dir) + "/2026-03/" +
           std::string(id);
  }

  testsupport::TempDir dir_;
  std::string root_;
  std::shared_ptr<RecordingMedia> media_;
  Transcripts transcripts_;
};

// Id and kind must not be blank, and the scope is matched after trimming; "feishu" shows that a
// scope which is neither a project nor listed is refused too.
TEST(TranscriptConversationTest, OnlyStudioAndAgentConversationsAreFileBacked) {
  struct Case {
    const char* name;
    GenerationConversationRecord conversation;
    bool want;
  } cases[] = {
      {"studio", Conversation("c1", "studio", "image"), true},
      {"agent", Conversation("c1", "agent", "text"), true},
      {"blank scope counts as studio", Conversation("c1", "  ", "image"), true},
      {"scope trimmed", Conversation("c1", " agent ", "image"), true},
      {"project scope", Conversation("c1", "project-p1", "image"), false},
      {"other context", Conversation("c1", "feishu", "image"), false},
      {"blank id", Conversation(" ", "studio", "image"), false},
      {"blank kind", Conversation("c1", "studio", ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Transcripts::IsFileBackedConversation(c.conversation), c.want);
  }
}

// Covers the path, the mode and the cases that give an empty path.
TEST_F(TranscriptsTest, SessionDirectoryPerKindMonthAndConversation) {
  Umask022 umask;
  std::string dir = transcripts_.SessionDirectory(Conversation("conv-1", "studio", "image"));
  EXPECT_EQ(dir, SessionPath("image-generation", "conv-1"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Under umask 022 the mode 0755 keeps all its bits; a stricter inherited umask such as 077 would
  // give 0700 and fail the check.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // An id that tries to climb out is cleaned into one directory name below the toolbox.
  EXPECT_EQ(transcripts_.SessionDirectory(Conversation("../../escape", "agent", "video")),
            SessionPath("video-generation", "escape"));

  // Three reasons for an empty path: a project scope, no media at all, and a workspace root that
  // is blank after trimming.
  EXPECT_EQ(transcripts_.SessionDirectory(Conversation("conv-1", "project-p1", "image")), "");
  EXPECT_EQ(Transcripts().SessionDirectory(Conversation("conv-1", "studio", "image")), "");
  EXPECT_EQ(Transcripts(std::make_shared<RecordingMedia>("  "))
                .SessionDirectory(Conversation("conv-1", "studio", "image")),
            "");
}

// The first turn brings its own id and time; the second leaves both out and must have them filled
// in.
TEST_F(TranscriptsTest, UserTurnsAppendLinesWithDefaults) {
  Umask022 umask;
  GenerationConversationRecord conversation = Conversation("conv-1", "studio", "image");
  transcripts_.Append(conversation, {.id = "turn-1",
                                     .role = "user",
                                     .kind = "image",
                                     .content = "a cat",
                                     .created_at = "2026-03-05T10:00:01Z"});
  // Taken just before the append, as a lower bound for the time that Append fills in.
  std::string before = platform::timestamp::NowRFC3339Nano();
  transcripts_.Append(conversation, {.role = "user", .kind = "image", .content = "a dog"});

  std::string path = SessionPath("image-generation", "conv-1") + "/transcript.jsonl";
  std::vector<ordered_json> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  // Compared as text, which also pins the order of the keys and the omission of the empty status,
  // assets and files.
  EXPECT_EQ(lines[0].dump(), R"({"id":"turn-1","role":"user","kind":"image","content":"a cat",)"
                             R"("createdAt":"2026-03-05T10:00:01Z"})");
  std::string id = lines[1]["id"];
  EXPECT_TRUE(strings::HasPrefix(id, "transcript-")) << id;
  // The prefix alone is not enough: some digits of the clock must follow it.
  EXPECT_GT(id.size(), std::string("transcript-").size());
  std::string created = lines[1]["createdAt"];
  // The first 19 characters run to the whole second, as in "2026-03-05T10:00:00", and sort as text
  // in time order; the fraction is left out of the comparison.
  EXPECT_GE(created.substr(0, 19), before.substr(0, 19));
  EXPECT_EQ(lines[1]["content"], "a dog");
  // User turns save no side file.
  EXPECT_TRUE(media_->Saves().empty());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode 0600 has no group or other bits, so umask 022 takes nothing from it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An image turn comes first, which must keep its assets and save no text; text turns follow, which
// must each save one.
TEST_F(TranscriptsTest, AssistantTurnsKeepAssetsAndTextSideFiles) {
  GenerationConversationRecord image = Conversation("img-1", "studio", "image");
  domain::generationrecords::GenerationMessageResponse image_turn;
  image_turn.id = "turn-2";
  image_turn.status = "completed";
  image_turn.message = "done";
  image_turn.assets = {
      {.asset_id = "asset-1", .kind = "image", .url = "/api/v1/x", .slot_index = 0}};
  transcripts_.AppendAssistant(image, image_turn);

  std::vector<ordered_json> lines =
      ReadLines(SessionPath("image-generation", "img-1") + "/transcript.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["role"], "assistant");
  EXPECT_EQ(lines[0]["content"], "done");
  EXPECT_EQ(lines[0]["status"], "completed");
  EXPECT_EQ(lines[0]["assets"][0]["assetId"], "asset-1");
  // With no side file the key is left out altogether, not written as an empty list.
  EXPECT_FALSE(lines[0].contains("files"));
  EXPECT_TRUE(media_->Saves().empty());

  struct Case {
    const char* name;
    std::string id;
    std::string text;
    std::string message;
    std::string want_content;
    std::string want_file;  // "" checks only the "text-" fallback
  } cases[] = {
      {"text turn", "turn-7", "  the answer \n", "ignored", "the answer", "turn-7.txt"},
      {"blank text records the message", "turn-8", "  ", kEmptyTextMessage, kEmptyTextMessage,
       "turn-8.txt"},
      {"id cleaned for the file name", "../a b/c", "x", "", "x", "a-b-c.txt"},
      {"id that cleans to nothing", "...", "y", "", "y", ""},
  };
  // One conversation takes all the cases, so the transcript gains one line per case in the order
  // of the table.
  GenerationConversationRecord text = Conversation("txt-1", "agent", "text");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::generationrecords::GenerationMessageResponse turn;
    turn.id = c.id;
    turn.status = "completed";
    turn.text = c.text;
    turn.message = c.message;
    transcripts_.AppendAssistant(text, turn);
  }
  lines = ReadLines(SessionPath("text-generation", "txt-1") + "/transcript.jsonl");
  // Saves are recorded in call order, so saves[i], lines[i] and cases[i] belong to the same turn.
  std::vector<RecordingMedia::Save> saves = media_->Saves();
  ASSERT_EQ(lines.size(), std::size(cases));
  ASSERT_EQ(saves.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines[i]["kind"], "text");
    EXPECT_EQ(lines[i]["content"], c.want_content);
    // The side file holds the trimmed content that the line holds, not the raw response text.
    EXPECT_EQ(saves[i].text, c.want_content);
    if (c.want_file.empty()) {
      // The fallback name contains clock digits that cannot be predicted, so only its prefix and
      // suffix are checked.
      EXPECT_TRUE(strings::HasPrefix(saves[i].file_name, "text-")) << saves[i].file_name;
      EXPECT_TRUE(strings::HasSuffix(saves[i].file_name, ".txt")) << saves[i].file_name;
    } else {
      EXPECT_EQ(saves[i].file_name, c.want_file);
    }
    // Comparing the whole array also proves that the turn lists exactly one side file.
    EXPECT_EQ(lines[i]["files"], ordered_json::array({"library/texts/" + saves[i].file_name}));
    EXPECT_EQ(saves[i].options.project_id, "");
    // The scope "agent" belongs to no project, hence the empty project id and the toolbox source.
    EXPECT_EQ(saves[i].options.source, "toolbox");
    EXPECT_EQ(saves[i].options.conversation_id, "txt-1");
  }
}

// A library failure costs the link to the side file, not the turn itself.
TEST_F(TranscriptsTest, FailedSideFileStillWritesTheLine) {
  media_->fail = true;
  domain::generationrecords::GenerationMessageResponse turn;
  turn.id = "turn-9";
  turn.text = "answer";
  transcripts_.AppendAssistant(Conversation("txt-2", "studio", "text"), turn);
  std::vector<ordered_json> lines =
      ReadLines(SessionPath("text-generation", "txt-2") + "/transcript.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["content"], "answer");
  EXPECT_FALSE(lines[0].contains("files"));
}

// The append must return without throwing even though no directory can be made.
TEST_F(TranscriptsTest, WorkspaceThatCannotHoldTheDirectoryLosesTheLineQuietly) {
  // The hidden directory is a plain file: nothing can be created below it.
  std::ofstream(root_ + "/.quorvel-pluvo") << "not a directory";
  GenerationConversationRecord conversation = Conversation("txt-3", "studio", "text");
  EXPECT_EQ(transcripts_.SessionDirectory(conversation), "");
  domain::generationrecords::GenerationMessageResponse turn;
  turn.id = "turn-10";
  turn.text = "answer";
  transcripts_.AppendAssistant(conversation, turn);
  // Nothing was saved either, which holds because the directory is made before the side file; the
  // other order would leave a text that no transcript lists.
  EXPECT_TRUE(media_->Saves().empty());
}

// The toolbox directory is a link to a place outside the workspace, so following it would create
// the session there.
TEST_F(TranscriptsTest, LinksInsideTheWorkspaceAreNotFollowed) {
  std::string outside = dir_.Join("outside");
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(root_ + "/.quorvel-pluvo");
  std::filesystem::create_directory_symlink(outside, root_ + "/.quorvel-pluvo/toolbox");
  GenerationConversationRecord conversation = Conversation("conv-4", "studio", "image");
  EXPECT_EQ(transcripts_.SessionDirectory(conversation), "");
  transcripts_.Append(conversation, {.role = "user", .kind = "image", .content = "a cat"});
  // Checked after both calls: neither asking for the directory nor appending a turn may create
  // anything behind the link.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

}  // namespace
}  // namespace pluvo::service::generation::transcripts
