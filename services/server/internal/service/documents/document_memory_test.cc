// What a document save or import holds while it runs, counted as the bytes the calling
// thread takes from operator new: a text over the bounds is refused before it is read, and
// an accepted one costs a small multiple of its size.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/documents/document_write_test_support.h"

namespace {

// The calling thread's count while a Counted scope lives; every other thread is left alone.
struct ThreadCount {
  bool on = false;
  int64_t live = 0;
  int64_t peak = 0;
};
thread_local constinit ThreadCount thread_count;

void* Take(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (thread_count.on) {
    thread_count.live += static_cast<int64_t>(malloc_usable_size(p));
    thread_count.peak = std::max(thread_count.peak, thread_count.live);
  }
  return p;
}

void Give(void* p) {
  if (p == nullptr) return;
  if (thread_count.on) thread_count.live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
void* operator new(size_t size) { return Take(size); }
void* operator new[](size_t size) { return Take(size); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }
#define PLUVO_COUNTS_ALLOCATIONS 1
#endif

namespace pluvo::service::documents {
namespace {

using documentrecords::CreateWorkspaceDocumentRequest;
using documentrecords::UpdateWorkspaceDocumentRequest;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

constexpr size_t kMiB = 1024 * 1024;

// The most the calling thread held at once over the scope, beyond what it held before.
class Counted {
 public:
  Counted() { thread_count = {.on = true}; }
  ~Counted() { thread_count.on = false; }
  int64_t Peak() const { return thread_count.peak; }
};

// Screenplay prose of exactly size bytes: a heading every 40 lines.
std::string Screenplay(size_t size) {
  std::string text;
  text.reserve(size);
  const std::string line = "阿梅推着车走过夜市，灯一盏盏亮起。\n";
  for (int scene = 1;; ++scene) {
    std::string chunk = "## 第" + std::to_string(scene) + "场\n\n";
    for (int i = 0; i < 40; ++i) chunk += line;
    chunk += "\n";
    if (text.size() + chunk.size() > size) break;
    text += chunk;
  }
  text.resize(size, 'x');
  return text;
}

class DocumentMemoryTest : public testing::DocumentWriteTest {
 protected:
  void SetUp() override {
#ifndef PLUVO_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "a sanitizer keeps the allocator";
#endif
    DocumentWriteTest::SetUp();
  }
};

TEST_P(DocumentMemoryTest, ATextOverTheBoundIsRefusedBeforeItIsRead) {
  auto created =
      Create("p1", {.id = "d1", .title = "长篇", .content = "# 开场", .category = "screenplay"});
  PLUVO_ASSERT_OK(created);
  const std::string over = Screenplay(5 * kMiB);
  const UpdateWorkspaceDocumentRequest save{.content = over,
                                            .expected_version = created->document.version};
  const CreateWorkspaceDocumentRequest create{
      .id = "d2", .title = "T", .content = over, .category = "prop"};
  DocumentImportRequest import{
      .filename = "长篇.md", .content = Screenplay(15 * kMiB), .operation_id = "op1"};

  struct Case {
    const char* name;
    std::function<Error()> run;
  };
  const Case cases[] = {
      {"save", [&] { return Update("p1", "d1", save).error(); }},
      {"create", [&] { return Create("p1", create).error(); }},
      {"import preview",
       [&] { return service_->PreviewDocumentImport(ctx_, "p1", import).error(); }},
      {"import", [&] { return service_->ImportDocument(ctx_, "p1", import).error(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error refused;
    int64_t peak = 0;
    {
      Counted counted;
      refused = c.run();
      peak = counted.Peak();
    }
    EXPECT_EQ(refused.Message(), "invalid document input: 文档标题或正文超出范围");
    // The request is already in memory: refusing it takes no copy of its text.
    EXPECT_LT(peak, static_cast<int64_t>(kMiB)) << peak;
  }
}

TEST_P(DocumentMemoryTest, AnAcceptedSaveHoldsASmallMultipleOfItsText) {
  auto created =
      Create("p1", {.id = "d1", .title = "长篇", .content = "# 开场", .category = "screenplay"});
  PLUVO_ASSERT_OK(created);
  const std::string text = Screenplay(2 * kMiB);
  int64_t peak = 0;
  {
    Counted counted;
    auto saved =
        Update("p1", "d1", {.content = text, .expected_version = created->document.version});
    PLUVO_ASSERT_OK(saved);
    EXPECT_EQ(saved->document.version, 2);
    peak = counted.Peak();
  }
  // The parser's own tree comes from the C allocator and is not counted here; what is, is
  // the text's copies, the node list and the stored and kept forms (about 14 times the text;
  // a save read it into two trees at once and held about 26 times).
  EXPECT_LE(peak, static_cast<int64_t>(16 * text.size())) << peak;
}

INSTANTIATE_TEST_SUITE_P(Engines, DocumentMemoryTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::documents
