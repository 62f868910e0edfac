#include "packages/base/json_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::json {
namespace {

// One record as its owner declares it, with an optional key written only when set.
struct Stored {
  std::string id;
  int64_t version = 0;
  std::vector<std::string> tags;
  std::string note;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("id", &Stored::id), Field("version", &Stored::version),
                      Field("tags", &Stored::tags), Field("note", &Stored::note, kOmitEmpty));
};

// Another package's view of it: the same keys in another order.
struct View {
  std::vector<std::string> tags;
  std::string note;
  std::string id;
  int64_t version = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("tags", &View::tags), Field("note", &View::note, kOmitEmpty),
                      Field("id", &View::id), Field("version", &View::version));
};

// A view that has not caught up with a key of the record.
struct NarrowView {
  std::string id;
  int64_t version = 0;
  std::vector<std::string> tags;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("id", &NarrowView::id), Field("version", &NarrowView::version),
                      Field("tags", &NarrowView::tags));
};

struct Measured {
  double seconds = 0;
  static constexpr auto kJsonFields = std::make_tuple(Field("seconds", &Measured::seconds));
};

TEST(JsonConvertTest, CopiesEveryFieldByKey) {
  Result<View> view = Convert<View>(Stored{.id = "p1", .version = 7, .tags = {"a", "b"}});
  PLUVO_ASSERT_OK(view);
  EXPECT_EQ(view->id, "p1");
  EXPECT_EQ(view->version, 7);
  EXPECT_EQ(view->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(view->note, "");
  // And back, to the same bytes.
  Result<Stored> back = Convert<Stored>(*view);
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(Marshal(*back), R"({"id":"p1","version":7,"tags":["a","b"]})");
}

TEST(JsonConvertTest, RefusesWhatItCannotCarry) {
  // A key the target lacks would be lost silently.
  Result<NarrowView> narrow = Convert<NarrowView>(Stored{.id = "p1", .note = "kept"});
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.error().Message(), R"(json: unknown field "note")");
  // The same record without that key converts.
  PLUVO_ASSERT_OK(Convert<NarrowView>(Stored{.id = "p1"}));

  Result<Measured> measured = Convert<Measured>(Measured{.seconds = std::nan("")});
  ASSERT_FALSE(measured.ok());
  EXPECT_EQ(measured.error().Message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace pluvo::json
