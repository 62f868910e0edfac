/*
 * Pins down which links and prepared uses pass Validate, what message or sentinel a refused one
 * returns, how a link is written as JSON, and which arguments change the id from CatalogUseID. The
 * link cases start from one helper that fills the common fields, so a case states just what its
 * rule is about. The tables run through loops that label a failure with the case name or the field
 * values, and no state passes from one test to the next.
 */
#include "services/server/internal/domain/catalog_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::domain {
namespace {

const std::string kInvalidLink = "invalid catalog data";

// Fills a header, asset and owner that pass, and leaves slot_index, scope_id, media_kind,
// resource_type and document_id at their defaults. That is enough for generation-input,
// generation-output and project-reference; a test that expects another kind to pass has to set the
// fields that kind needs.
CatalogLink Link(const std::string& kind) {
  CatalogLink l;
  l.schema_version = 1;
  l.revision = 1;
  l.id = "use-1";
  l.scope = {.kind = "project", .id = "p1"};
  l.asset_id = "asset-1";
  l.kind = kind;
  l.owner_id = "owner-1";
  return l;
}

TEST(CatalogLinkValidateTest, Rules) {
  struct Case {
    std::string name;
    std::function<CatalogLink()> make;
    std::string want;  // "" for valid
  };
  const Case cases[] = {
      {"generation input", [] { return Link("generation-input"); }, ""},
      {"generation output", [] { return Link("generation-output"); }, ""},
      {"project reference", [] { return Link("project-reference"); }, ""},
      {"version 3",
       [] {
         // The kind is wrong as well, so the expected message shows that the version is judged
         // before the kind.
         CatalogLink l = Link("nonsense");
         l.schema_version = 3;
         return l;
       },
       "unsupported catalog version"},
      {"bad id",
       [] {
         CatalogLink l = Link("generation-input");
         l.id = "";
         return l;
       },
       kInvalidLink + ": header"},
      {"bad asset id",
       [] {
         CatalogLink l = Link("generation-input");
         // AUX is a reserved device name on Windows. It is refused as an asset id under the same
         // context as a missing owner.
         l.asset_id = "AUX";
         return l;
       },
       kInvalidLink + ": link owner"},
      {"no owner",
       [] {
         CatalogLink l = Link("generation-input");
         l.owner_id = "";
         return l;
       },
       kInvalidLink + ": link owner"},
      {"negative slot",
       [] {
         CatalogLink l = Link("generation-output");
         l.slot_index = -1;
         return l;
       },
       kInvalidLink + ": link owner"},
      {"negative slot of a selected resource",
       [] {
         CatalogLink l = Link("selected-resource");
         // The same -1 that fails for generation-output passes here: a selected resource is judged
         // by its resource_type, not by its slot.
         l.slot_index = -1;
         l.resource_type = "character";
         return l;
       },
       ""},
      {"selected resource without type", [] { return Link("selected-resource"); },
       kInvalidLink + ": selected resource owner"},
      {"generation list",
       [] {
         CatalogLink l = Link("generation-list");
         l.scope_id = "s1";
         l.media_kind = "image";
         return l;
       },
       ""},
      {"generation list without media kind",
       [] {
         CatalogLink l = Link("generation-list");
         l.scope_id = "s1";
         return l;
       },
       kInvalidLink + ": generation list owner"},
      {"generation list without scope id",
       [] {
         CatalogLink l = Link("generation-list");
         l.media_kind = "image";
         return l;
       },
       kInvalidLink + ": generation list owner"},
      {"document binding",
       [] {
         CatalogLink l = Link("document-binding");
         // Equal to the owner_id set by Link. The next case keeps that owner but names doc-2 and
         // is refused, so the two ids must agree.
         l.document_id = "owner-1";
         return l;
       },
       ""},
      {"document binding of another document",
       [] {
         CatalogLink l = Link("document-binding");
         l.document_id = "doc-2";
         return l;
       },
       kInvalidLink},
      {"document binding without document", [] { return Link("document-binding"); }, kInvalidLink},
      {"document binding in the workspace scope",
       [] {
         CatalogLink l = Link("document-binding");
         // The rest matches the accepted binding above, so the scope kind is what turns it into a
         // refusal.
         l.scope.kind = "workspace";
         l.document_id = "owner-1";
         return l;
       },
       kInvalidLink},
      {"unknown kind", [] { return Link("thumbnail"); }, kInvalidLink + ": link kind"},
  };
  for (const Case& c : cases) {
    Error err = c.make().Validate();
    if (c.want.empty()) {
      PLUVO_EXPECT_OK(err) << c.name << ": " << err.Message();
      continue;
    }
    // ASSERT ends the whole test at a wrongly accepted case, since there is no message to compare;
    // the cases after it are then not run.
    ASSERT_TRUE(err) << c.name << ": accepted";
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
  // An unwrapped failure is the sentinel itself, so callers can compare it directly.
  CatalogLink l = Link("document-binding");
  EXPECT_TRUE(l.Validate().SameAs(ErrInvalidCatalogData));
}

// Compares the whole text, so field order counts too. The selected, slotIndex, sortOrder and
// removed keys appear even when false or 0, while texts left unset, such as the document id, do
// not.
TEST(CatalogLinkJsonTest, AlwaysWrittenFields) {
  EXPECT_EQ(json::Marshal(Link("generation-input")),
            R"({"schemaVersion":1,"revision":1,"id":"use-1",)"
            R"("scope":{"kind":"project","id":"p1"},"assetId":"asset-1",)"
            R"("kind":"generation-input","ownerId":"owner-1","selected":false,)"
            R"("slotIndex":0,"sortOrder":0,"removed":false})");
}

// The refused cases each break one field of an accepted use. Owner fields of one space or one tab
// show that blank text counts as missing, not just the empty string.
TEST(CatalogPreparedUseTest, Rules) {
  struct Case {
    CatalogPreparedUse use;
    bool valid;
  };
  const Case cases[] = {
      {{.id = "use-1", .owner_kind = "task", .owner_id = "t1", .state = "preparing"}, true},
      {{.id = "use-1", .owner_kind = "task", .owner_id = "t1", .state = "released"}, true},
      {{.id = "use-1", .owner_kind = "task", .owner_id = "t1", .state = "retained"}, true},
      {{.id = "use-1", .owner_kind = "task", .owner_id = "t1", .state = "done"}, false},
      {{.id = "use-1", .owner_kind = " ", .owner_id = "t1", .state = "preparing"}, false},
      {{.id = "use-1", .owner_kind = "task", .owner_id = "\t", .state = "preparing"}, false},
      {{.id = "-use", .owner_kind = "task", .owner_id = "t1", .state = "preparing"}, false},
  };
  for (const Case& c : cases) {
    Error err = c.use.Validate();
    EXPECT_EQ(!err, c.valid) << c.use.owner_kind << "/" << c.use.owner_id << "/" << c.use.state;
    if (err) {
      // A refused prepared use returns the bare sentinel, with no context added.
      EXPECT_TRUE(err.SameAs(ErrInvalidCatalogData));
    }
  }
}

TEST(CatalogUseIDTest, DeterministicAndSlotAware) {
  // The separators are appended as single char values, because a NUL inside a string literal would
  // cut the text short when it becomes a std::string. The slot enters as decimal text, sign
  // included.
  std::string input =
      std::string("project:p1") + '\0' + "generation-output" + '\0' + "task-1" + '\0' + "-3";
  // Keeps the first 40 of the 64 hex digits; with the 4 characters of "use-" this gives the length
  // of 44 checked below.
  EXPECT_EQ(CatalogUseID("project", "p1", "generation-output", "task-1", -3),
            "use-" + crypto::Sha256Hex(input).substr(0, 40));

  // Only generation slots tell uses of one owner apart.
  EXPECT_EQ(CatalogUseID("project", "p1", "project-reference", "r1", 0),
            CatalogUseID("project", "p1", "project-reference", "r1", 7));
  // The -input ending does not bring the slot into play: slots 0 and 2 give one id for copy-input.
  EXPECT_EQ(CatalogUseID("project", "p1", "copy-input", "t1", 0),
            CatalogUseID("project", "p1", "copy-input", "t1", 2));
  // Each entry after the first differs from it in one argument: slot, kind, scope id, scope kind
  // or owner. A set drops duplicates, so a size of 6 means that no two ids collide.
  std::set<std::string> ids = {
      CatalogUseID("project", "p1", "generation-output", "task-1", 0),
      CatalogUseID("project", "p1", "generation-output", "task-1", 1),
      CatalogUseID("project", "p1", "generation-input", "task-1", 0),
      CatalogUseID("project", "p2", "generation-output", "task-1", 0),
      CatalogUseID("workspace", "p1", "generation-output", "task-1", 0),
      CatalogUseID("project", "p1", "generation-output", "task-2", 0),
  };
  EXPECT_EQ(ids.size(), 6u);

  std::string id = CatalogUseID("project", "p1", "generation-output", "task-1", 0);
  EXPECT_EQ(id.size(), 44u);
  EXPECT_TRUE(id.starts_with("use-"));
}

}  // namespace
}  // namespace pluvo::domain
