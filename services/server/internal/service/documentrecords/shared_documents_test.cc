// The runs an answer's documents are written through: whatever the list became since the
// last answer, the bytes are those of the documents' own texts joined, and the runs of
// documents it still holds in the same order are taken over rather than copied again.
#include "services/server/internal/service/documentrecords/shared_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::documentrecords {
namespace {

using Kept = std::shared_ptr<const KeptDocumentEncoding>;

// A document of about `bytes` bytes of JSON, encoded as the cache encodes it.
Kept KeptDocument(const std::string& id, size_t bytes) {
  auto doc = std::make_shared<WorkspaceDocument>();
  doc->id = id;
  doc->title = "标题 " + id;
  doc->content = std::string(bytes, 'x') + "<&>";
  Result<std::string> text = json::MarshalChecked(*doc);
  EXPECT_TRUE(text.ok());
  return std::make_shared<const KeptDocumentEncoding>(
      KeptDocumentEncoding{std::move(doc), text.ok() ? *text : ""});
}

std::string Plain(const std::vector<Kept>& docs) {
  std::string out = "[";
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out += ',';
    out += docs[i]->json;
  }
  return out + "]";
}

std::string ThroughRuns(const std::vector<Kept>& docs, const std::shared_ptr<KeptRuns>& runs) {
  SharedDocuments list;
  for (const Kept& d : docs) list.PushKept(d);
  list.SpliceRuns(runs);
  Result<std::string> text = json::MarshalChecked(list);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

std::set<const KeptRuns::Run*> RunsOf(const KeptRuns& runs) {
  std::set<const KeptRuns::Run*> out;
  for (const auto& run : runs.Get().runs) out.insert(run.get());
  return out;
}

TEST(SharedDocumentsRunsTest, ChangedListsWriteTheirOwnTextsAndKeepTheRestOfTheRuns) {
  // Three or four documents to a run, so that changes fall at a run's start, middle and end.
  const size_t doc_bytes = KeptRuns::kRunBytes / 3;
  std::vector<Kept> docs;
  for (int i = 0; i < 24; ++i) docs.push_back(KeptDocument("d" + std::to_string(i), doc_bytes));
  auto runs = std::make_shared<KeptRuns>();
  ASSERT_EQ(ThroughRuns(docs, runs), Plain(docs));
  const size_t first_runs = runs->Get().runs.size();
  ASSERT_GT(first_runs, 4u);

  struct Step {
    const char* name;
    std::function<void(std::vector<Kept>&)> change;
    size_t most_new_runs;  // runs made afresh; the others are the ones held before
  };
  int fresh = 0;
  auto changed = [&](const Kept& d) {
    return KeptDocument(d->source->id + "-" + std::to_string(++fresh), doc_bytes);
  };
  const std::vector<Step> steps = {
      {"unchanged", [](std::vector<Kept>&) {}, 0},
      {"first changed", [&](std::vector<Kept>& d) { d[0] = changed(d[0]); }, 1},
      {"middle changed", [&](std::vector<Kept>& d) { d[11] = changed(d[11]); }, 1},
      {"last changed", [&](std::vector<Kept>& d) { d.back() = changed(d.back()); }, 1},
      {"appended", [&](std::vector<Kept>& d) { d.push_back(KeptDocument("new", 10)); }, 1},
      {"appended small", [&](std::vector<Kept>& d) { d.push_back(KeptDocument("tiny", 1)); }, 1},
      {"middle removed", [](std::vector<Kept>& d) { d.erase(d.begin() + 7); }, 1},
      {"two apart changed",
       [&](std::vector<Kept>& d) {
         d[2] = changed(d[2]);
         d[18] = changed(d[18]);
       },
       2},
      {"moved to the front",
       [](std::vector<Kept>& d) {
         Kept last = d.back();
         d.pop_back();
         d.insert(d.begin(), last);
       },
       3},
      {"emptied", [](std::vector<Kept>& d) { d.clear(); }, 0},
      {"refilled", [&](std::vector<Kept>& d) { d = docs; }, first_runs},
  };
  std::vector<Kept> now = docs;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::set<const KeptRuns::Run*> before = RunsOf(*runs);
    step.change(now);
    EXPECT_EQ(ThroughRuns(now, runs), Plain(now));
    size_t made = 0;
    for (const KeptRuns::Run* run : RunsOf(*runs)) made += before.count(run) == 0 ? 1 : 0;
    EXPECT_LE(made, step.most_new_runs);
    // And again unchanged: every run is taken over.
    const std::set<const KeptRuns::Run*> settled = RunsOf(*runs);
    EXPECT_EQ(ThroughRuns(now, runs), Plain(now));
    EXPECT_EQ(RunsOf(*runs), settled);
  }
}

// Documents added one answer at a time, as creates add them: each answer copies little of
// the text before it, and the answer stays a few runs rather than one per document.
TEST(SharedDocumentsRunsTest, DocumentsAddedOneByOneStayInFewRuns) {
  const size_t doc_bytes = 1000;
  auto runs = std::make_shared<KeptRuns>();
  std::vector<Kept> docs;
  size_t most_copied = 0;
  for (int i = 0; i < 400; ++i) {
    docs.push_back(KeptDocument("d" + std::to_string(i), doc_bytes));
    const std::set<const KeptRuns::Run*> before = RunsOf(*runs);
    ASSERT_EQ(ThroughRuns(docs, runs), Plain(docs)) << i;
    size_t copied = 0;
    for (const auto& run : runs->Get().runs) {
      if (before.count(run.get()) == 0) copied += run->json->size();
    }
    most_copied = std::max(most_copied, copied);
  }
  const size_t total = Plain(docs).size();
  EXPECT_LE(runs->Get().runs.size(), total / (KeptRuns::kRunBytes / 2) + 10);
  EXPECT_LE(most_copied, KeptRuns::kRunBytes + 2 * doc_bytes);
}

// A list made of runs less one document, wherever it stood: in a run of its own, first,
// in the middle or last of a longer one. Only the run that held it is made again.
TEST(SharedDocumentsRunsTest, RunsLessOneDocumentAreTheOthersTexts) {
  std::vector<Kept> docs;
  for (int i = 0; i < 5; ++i) docs.push_back(KeptDocument("d" + std::to_string(i), 40));
  auto run_of = [&](size_t begin, size_t end) {
    auto run = std::make_shared<KeptRuns::Run>();
    run->docs.assign(docs.begin() + static_cast<std::ptrdiff_t>(begin),
                     docs.begin() + static_cast<std::ptrdiff_t>(end));
    std::string text = Plain(run->docs);
    run->json = std::make_shared<const std::string>(text.substr(1, text.size() - 2));
    return std::shared_ptr<const KeptRuns::Run>(std::move(run));
  };
  const KeptRuns::Runs runs = {run_of(0, 1), run_of(1, 4), run_of(4, 5)};
  for (size_t gone = 0; gone < docs.size(); ++gone) {
    SCOPED_TRACE(gone);
    const KeptRuns::Runs less = KeptRuns::Without(runs, gone);
    std::vector<Kept> left = docs;
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(gone));
    SharedDocuments list;
    list.PushRuns(less);
    ASSERT_EQ(list.size(), left.size());
    PLUVO_ASSERT_OK_AND_ASSIGN(const std::string written, json::MarshalChecked(list));
    EXPECT_EQ(written, Plain(left));
    size_t made = 0;
    for (const auto& run : less) {
      made += std::find(runs.begin(), runs.end(), run) == runs.end() ? 1 : 0;
    }
    EXPECT_EQ(made, gone >= 1 && gone <= 3 ? 1u : 0u);
    EXPECT_EQ(less.size(), gone >= 1 && gone <= 3 ? 3u : 2u);
  }
}

TEST(SharedDocumentsRunsTest, PastTheCapTheDocumentsAreWrittenOneByOne) {
  std::vector<Kept> docs;
  const size_t doc_bytes = KeptRuns::kMaxBytes / 4;
  for (int i = 0; i < 5; ++i) docs.push_back(KeptDocument("big" + std::to_string(i), doc_bytes));
  auto runs = std::make_shared<KeptRuns>();
  EXPECT_EQ(ThroughRuns(docs, runs), Plain(docs));
  EXPECT_TRUE(runs->Get().runs.empty());
  docs.pop_back();
  docs.pop_back();
  EXPECT_EQ(ThroughRuns(docs, runs), Plain(docs));
  EXPECT_FALSE(runs->Get().runs.empty());
}

}  // namespace
}  // namespace pluvo::service::documentrecords
