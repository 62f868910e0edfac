/*
 * Runs AttachToCreationCandidates against an in-memory list, once for a section its validator
 * accepts and once for one it refuses, and checks both the returned errors and what reached the
 * list.
 */
#include "services/server/internal/service/browserdownload/creation_candidates.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::browserdownload {
namespace {

class RecordingCandidates final : public CreationCandidateList {
 public:
  Error AppendCreationCandidate(const Context&, std::string_view project_id,
                                std::string_view document_id, std::string_view section_id,
                                const media::MediaAsset& asset) override {
    // Joins all four ids into one string, so a single comparison also catches swapped arguments.
    appended.push_back(std::string(project_id) + "/" + std::string(document_id) + "/" +
                       std::string(section_id) + "/" + asset.id);
    return Error();
  }
  std::vector<std::string> appended;
};

TEST(CreationCandidateAttacher, AppendsOnlyToSectionsThatStillExist) {
  auto list = std::make_shared<RecordingCandidates>();
  TargetAttacher attach = AttachToCreationCandidates(
      [](const Context&, std::string_view, const BrowserImportTarget& t) {
        // Wraps the sentinel with %w, which lets Is below still recognise it after the attacher
        // hands it on.
        return t.section_id == "gone" ? Errorf("%w: gone", ErrInvalidBrowserTransfer) : Error();
      },
      list);
  const media::MediaAsset asset{.id = "a1"};
  PLUVO_EXPECT_OK(attach(Context(), "p1", {.document_id = "d", .section_id = "s"}, asset));
  Error gone = attach(Context(), "p1", {.document_id = "d", .section_id = "gone"}, asset);
  EXPECT_TRUE(Is(gone, ErrInvalidBrowserTransfer)) << gone.Message();
  // Just one entry: the refused call must not have appended before it failed.
  EXPECT_EQ(list->appended, std::vector<std::string>{"p1/d/s/a1"});
}

}  // namespace
}  // namespace pluvo::service::browserdownload
