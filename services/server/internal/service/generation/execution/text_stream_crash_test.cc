// A process streaming a text through the coordinator dies by SIGKILL mid-stream; the next
// process finds the task interrupted, holding a prefix of the streamed text.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "packages/base/subprocess.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/service/generation/execution/crash_workspace.h"

namespace pluvo::service::generation::execution {
namespace {

// Only those of the four variables that are set here go into the list. An unset one is left out
// rather than passed on as empty.
std::vector<std::string> StreamOwnerEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "TMPDIR", "LANG"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

TEST(TextStreamCrashTest, AKilledStreamReadsInterruptedWithAPrefixOfItsText) {
  sqldb::testing::TempDir workspace;
  generationplugins::testing::FakeStudioPackage package;
  package.Touch("stream-delay", "0.01");
  std::string prompt, streamed;
  // The prompt has spaces between its words, the expected stream one after each word: "word0
  // word1" becomes "word0 word1 ". The 400 words stream as 3090 bytes.
  for (int i = 0; i < 400; ++i) {
    const std::string word = "word" + std::to_string(i);
    prompt += (i ? " " : "") + word;
    streamed += word + " ";
  }
  {
    // The workspace is closed again before the child starts, so this process does not hold it open
    // while the child streams.
    auto created = testing::OpenCrashWorkspace(workspace.path(), package.dir());
    PLUVO_ASSERT_OK(created);
    PLUVO_ASSERT_OK((*created)->Close());
  }

  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(90));
  Result<std::unique_ptr<Subprocess>> owner =
      Subprocess::Start(ctx, {.path = PLUVO_GENERATION_STREAMOWNER,
                              .args = {workspace.path(), package.dir(), prompt},
                              .env = StreamOwnerEnvironment(),
                              .stderr_fd = 2});
  PLUVO_ASSERT_OK(owner);
  Result<std::optional<std::string>> line = (*owner)->ReadLine(256);
  PLUVO_ASSERT_OK(line);
  const std::string announced = line->value_or("<end of output>");
  ASSERT_TRUE(announced.starts_with("task ")) << announced;
  // The id is what follows the five characters of "task ".
  const std::string task_id = announced.substr(5);
  std::string delivered;
  // Forty of the 400 pieces are read, so the kill falls well before the end. Each line is "delta "
  // and the piece with its trailing space; these forty make 270 bytes.
  for (int i = 0; i < 40; ++i) {
    line = (*owner)->ReadLine(256);
    PLUVO_ASSERT_OK(line);
    ASSERT_TRUE(line->has_value() && (*line)->starts_with("delta ")) << line->value_or("<end>");
    delivered += (*line)->substr(6);
  }
  // SIGKILL cannot be caught, so the child writes no end state and leaves just what it had already
  // saved.
  ASSERT_EQ(::kill((*owner)->pid(), SIGKILL), 0);
  (*owner)->Close();
  cancel();
  // The comparison covers only the length of the delivered text, which makes it a prefix check.
  ASSERT_EQ(streamed.compare(0, delivered.size(), delivered), 0);

  auto reopened = testing::OpenCrashWorkspace(workspace.path(), package.dir());
  PLUVO_ASSERT_OK(reopened);
  testing::CrashWorkspace& ws = **reopened;
  // The projection comes before the read, because the checks below expect the interrupted state to
  // be on the stored task.
  ws.coordinator->ProjectTask(Context::Background(), task_id);
  auto stored = ws.tasks->Get(task_id);
  PLUVO_ASSERT_OK(stored);
  // The second member tells whether the task was found; the record is meaningful only then.
  ASSERT_TRUE(stored->second);
  const tasks::GenerationTaskRecord& task = stored->first;
  EXPECT_EQ(task.status, "failed");
  EXPECT_EQ(task.error_code, "plugin_sync_interrupted");
  EXPECT_EQ(task.message, "文本生成已中断，已保留收到的内容；不会自动重新生成。");
  EXPECT_FALSE(task.text.empty()) << "the first piece is saved at once";
  EXPECT_LT(task.text.size(), streamed.size()) << "killed mid-stream";
  EXPECT_EQ(streamed.compare(0, task.text.size(), task.text), 0)
      << "the stored text is a prefix of the streamed one: " << task.text;
  auto row_text = ws.db->Get<std::string>(
      Context::Background(), "SELECT text FROM generation_tasks WHERE id = ?", task_id);
  PLUVO_ASSERT_OK(row_text);
  // The row's own text is empty although task.text is not, so the text read above came from the
  // pieces.
  EXPECT_EQ(*row_text, "") << "the recovery keeps the saved pieces beside the row";
  auto pieces = ws.db->Get<int64_t>(
      Context::Background(), "SELECT COUNT(*) FROM generation_task_stream_pieces WHERE task_id = ?",
      task_id);
  PLUVO_ASSERT_OK(pieces);
  EXPECT_GT(*pieces, 0);
  PLUVO_EXPECT_OK(ws.Close());
}

}  // namespace
}  // namespace pluvo::service::generation::execution
