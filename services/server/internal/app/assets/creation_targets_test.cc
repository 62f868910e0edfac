/*
 * Pins the exact scope id strings for a table of ids and kinds, since a changed character would
 * name a different list.
 */
#include "services/server/internal/app/assets/creation_targets.h"

#include <gtest/gtest.h>

#include <string>

namespace pluvo::app::assets {
namespace {

TEST(SectionScopeIDTest, EncodesEachIdLikeAURIComponentAndNamesKindsOtherThanImage) {
  struct Case {
    std::string project, document, section, kind, want;
  };
  // Escaping works byte by byte: 文 is E6 96 87 in UTF-8 and becomes %E6%96%87. A percent sign is
  // escaped too, so "s%" gives "s%25". "Image" keeps its suffix because only lowercase "image" is
  // left out.
  const Case cases[] = {
      {"a/b", "d", "s", "video", "agent:a%2Fb:section:d:s:video"},
      // Images have the short form: four parts after "agent".
      {"a/b", "d", "s", "image", "agent:a%2Fb:section:d:s"},
      {"p:1", "doc 1", "s", "image", "agent:p%3A1:section:doc%201:s"},
      {"!'()*~", "-_.", "AZaz09", "video", "agent:!'()*~:section:-_.:AZaz09:video"},
      {"p", "文档", "s%", "video", "agent:p:section:%E6%96%87%E6%A1%A3:s%25:video"},
      // The kind is taken as it is.
      {"p", "d", "s", "a b", "agent:p:section:d:s:a b"},
      {"p", "d", "s", "Image", "agent:p:section:d:s:Image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SectionScopeID(c.project, c.document, c.section, c.kind), c.want);
  }
}

}  // namespace
}  // namespace pluvo::app::assets
