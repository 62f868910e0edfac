/*
 * Drives CatalogOperation::Validate through tables of small edits to one passing operation, then
 * checks the JSON form of operations and catalog states and the rules of the state. The operation
 * cases go through Check, which builds a fresh operation, applies the edit and compares the
 * outcome with the expected class of error and, when one is given, the exact message. The helpers
 * for records, folders, links, layouts and file steps supply parts that fit the same scope, so a
 * case changes just the part its rule is about.
 */
#include "services/server/internal/domain/catalog_operation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/catalog_state.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::domain {
namespace {

// Expecting this text alone asserts that no context was added; rules that name one, such as the
// header rule, are expected with a suffix.
const std::string kInvalid = "invalid catalog data";
// The parentheses matter: with braces, 64 and 'a' would be taken as two characters instead of a
// count and a fill.
const std::string kDigest(64, 'a');
// Shared by the operation and the targets built below, so scopes agree unless a case changes one.
const CatalogScope kScope{.kind = "workspace", .id = "main"};

// A minimal operation that passes, without files, changes, layout or prepared use. Fields that a
// case leaves alone therefore cannot cause the failure it expects.
CatalogOperation Operation() {
  CatalogOperation op;
  op.schema_version = 1;
  op.id = "op-1";
  op.scope = kScope;
  op.request_digest = kDigest;
  op.stage = "prepared";
  op.revision = 1;
  return op;
}

// Builds a record that passes its own rule. The revision is left to the caller because it has to
// be one above the expected_revision of the change that carries the record. The id also names the
// file, so "asset-1" sits at "asset-1.png".
CatalogRecord Record(const std::string& id, int64_t revision) {
  CatalogRecord r;
  r.schema_version = 1;
  r.revision = revision;
  r.id = id;
  r.scope = kScope;
  r.storage_kind = "local";
  r.location = CatalogLocation{.root = "library", .path = id + ".png"};
  r.filename = id + ".png";
  r.status = "ready";
  return r;
}

// Works like Record, except that the id itself is the path, with no extension.
CatalogFolder Folder(const std::string& id, int64_t revision) {
  CatalogFolder f;
  f.schema_version = 1;
  f.revision = revision;
  f.id = id;
  f.scope = kScope;
  f.location = {.root = "library", .path = id};
  return f;
}

// Uses generation-input because that kind passes with just a header, asset and owner, so no field
// of a special kind gets in the way of the scope and revision cases.
CatalogLink LinkAt(const std::string& id, int64_t revision) {
  CatalogLink l;
  l.schema_version = 1;
  l.revision = revision;
  l.id = id;
  l.scope = kScope;
  l.asset_id = "asset-1";
  l.kind = "generation-input";
  l.owner_id = "task-1";
  return l;
}

// Takes any text, so a case can hand malformed or empty data to Validate. The before_digest is
// valid here and has to be broken separately.
CatalogLayoutChange Layout(const std::string& data) {
  return CatalogLayoutChange{.before_digest = kDigest, .data = json::Raw(data)};
}

// A complete move from temp to library. It carries a digest because moves need one, and leaves
// file_identity empty because that is asked of directory renames and removals.
CatalogFileAction Move(const std::string& from, const std::string& to) {
  return CatalogFileAction{.kind = "move",
                           .from_root = "temp",
                           .from_path = from,
                           .to_root = "library",
                           .to_path = to,
                           .content_hash = kDigest,
                           .size_bytes = 4};
}

// The kinds differ in strictness: kInvalid accepts the sentinel with or without context, while
// kUnsupported and kConflict demand the sentinel itself. As the enum is scoped, Want::kInvalid
// does not clash with the string kInvalid above.
enum class Want { kValid, kInvalid, kUnsupported, kConflict };

struct Case {
  std::string name;
  // Changes the operation in place, so a case states just its difference from Operation().
  std::function<void(CatalogOperation&)> edit;
  Want want;
  std::string message;  // checked when not empty
};

// Runs one case on an operation of its own. The checks are of the EXPECT kind, so a failure does
// not stop the loop and the remaining cases still report.
void Check(const Case& c) {
  CatalogOperation op = Operation();
  c.edit(op);
  Error err = op.Validate();
  switch (c.want) {
    case Want::kValid:
      PLUVO_EXPECT_OK(err) << c.name << ": " << err.Message();
      // Returns instead of breaking out, since a valid case has no message to compare.
      return;
    case Want::kInvalid:
      // Is also matches an error that wraps the sentinel, such as one ending in ": header"; the
      // exact text is left to the message check below.
      EXPECT_TRUE(Is(err, ErrInvalidCatalogData)) << c.name << ": " << err.Message();
      break;
    case Want::kUnsupported:
      EXPECT_TRUE(err.SameAs(ErrUnsupportedCatalogVersion)) << c.name << ": " << err.Message();
      break;
    case Want::kConflict:
      EXPECT_TRUE(err.SameAs(ErrCatalogConflict)) << c.name << ": " << err.Message();
      // Keeps the two classes apart, so that a caller testing for invalid data does not take a
      // revision conflict for it.
      EXPECT_FALSE(Is(err, ErrInvalidCatalogData)) << c.name;
      break;
  }
  if (!c.message.empty()) {
    // Kept apart from the error class so that a case can leave the text open, as the version 5
    // layout does.
    EXPECT_EQ(err.Message(), c.message) << c.name;
  }
}

// Covers the rules Validate applies ahead of the layout, plus the stage. The messages matter here:
// header, scope, request digest and stage failures name a context, while those of the copy digest,
// result asset, prepared use and next file are the bare text.
TEST(CatalogOperationValidateTest, HeaderDigestsAndProgress) {
  const Case cases[] = {
      {"empty prepared operation", [](CatalogOperation&) {}, Want::kValid, ""},
      {"version 2",
       [](CatalogOperation& op) {
         op.schema_version = 2;
         // The unknown stage would fail as well, so the expected error shows that the header is
         // judged first.
         op.stage = "x";
       },
       Want::kUnsupported, "unsupported catalog version"},
      {"revision 0", [](CatalogOperation& op) { op.revision = 0; }, Want::kInvalid,
       kInvalid + ": header"},
      {"bad id", [](CatalogOperation& op) { op.id = "op-1."; }, Want::kInvalid,
       kInvalid + ": header"},
      {"bad scope", [](CatalogOperation& op) { op.scope.kind = "team"; }, Want::kInvalid,
       kInvalid + ": scope"},
      {"digest of 63", [](CatalogOperation& op) { op.request_digest = std::string(63, 'a'); },
       Want::kInvalid, kInvalid + ": request digest"},
      {"digest with g",
       [](CatalogOperation& op) { op.request_digest = std::string(63, 'a') + "g"; }, Want::kInvalid,
       kInvalid + ": request digest"},
      {"uppercase digest", [](CatalogOperation& op) { op.request_digest = std::string(64, 'F'); },
       Want::kValid, ""},
      {"copy digest", [](CatalogOperation& op) { op.copy_request_digest = kDigest; }, Want::kValid,
       ""},
      {"bad copy digest", [](CatalogOperation& op) { op.copy_request_digest = "abc"; },
       Want::kInvalid, kInvalid},
      {"bad result asset", [](CatalogOperation& op) { op.result_asset_id = "con"; }, Want::kInvalid,
       kInvalid},
      {"prepared use",
       [](CatalogOperation& op) {
         // Needed for the pass: the next case has the same use without a result asset and is
         // refused.
         op.result_asset_id = "asset-1";
         op.prepared_use = CatalogPreparedUse{
             .id = "use-1", .owner_kind = "task", .owner_id = "t1", .state = "preparing"};
       },
       Want::kValid, ""},
      {"prepared use without result",
       [](CatalogOperation& op) {
         op.prepared_use = CatalogPreparedUse{
             .id = "use-1", .owner_kind = "task", .owner_id = "t1", .state = "preparing"};
       },
       Want::kInvalid, kInvalid},
      {"prepared use already released",
       [](CatalogOperation& op) {
         // With the result asset in place, the state is what fails: released is fine for a use on
         // its own but not inside an operation.
         op.result_asset_id = "asset-1";
         op.prepared_use = CatalogPreparedUse{
             .id = "use-1", .owner_kind = "task", .owner_id = "t1", .state = "released"};
       },
       Want::kInvalid, kInvalid},
      {"prepared use invalid",
       [](CatalogOperation& op) {
         op.result_asset_id = "asset-1";
         // The owner_id is left out, so the use fails its own rule before the operation looks at
         // its state.
         op.prepared_use =
             CatalogPreparedUse{.id = "use-1", .owner_kind = "task", .state = "preparing"};
       },
       Want::kInvalid, kInvalid},
      {"next file 1 without files", [](CatalogOperation& op) { op.next_file = 1; }, Want::kInvalid,
       kInvalid},
      {"next file negative", [](CatalogOperation& op) { op.next_file = -1; }, Want::kInvalid,
       kInvalid},
      {"next file past the last step",
       [](CatalogOperation& op) {
         op.files = {Move("a", "b")};
         // With one file, 1 equals files.size(): the upper bound is inclusive and stands for a
         // finished list.
         op.next_file = 1;
       },
       Want::kValid, ""},
      {"stage", [](CatalogOperation& op) { op.stage = "applied"; }, Want::kInvalid,
       kInvalid + ": operation stage"},
      {"stage indexed", [](CatalogOperation& op) { op.stage = "indexed"; }, Want::kValid, ""},
  };
  for (const Case& c : cases) Check(c);
}

// Puts one layout text at a time into an operation that otherwise passes. The version 5 text also
// names a scope kind that does not match, which shows that the version limit is tested before the
// scope.
TEST(CatalogOperationValidateTest, Layout) {
  // Returns an edit that owns a copy of the text. A reference would dangle, because the edit runs
  // in the loop below, when the temporary string passed in is long gone.
  auto with = [](const std::string& data) {
    return [data](CatalogOperation& op) { op.layout = Layout(data); };
  };
  const Case cases[] = {
      {"version 1", with(R"({"schemaVersion":1,"scope":"workspace","language":"zh-CN"})"),
       Want::kValid, ""},
      {"version 4 with folders and other keys",
       with(R"({"schemaVersion":4,"scope":"workspace","namingPolicy":"stable-english",)"
            R"("folders":[{"id":"images","role":"image","path":"Images","extra":1}],"x":[]})"),
       Want::kValid, ""},
      {"version 5", with(R"({"schemaVersion":5,"scope":"project"})"), Want::kUnsupported, ""},
      {"version 0", with(R"({"schemaVersion":0,"scope":"workspace","language":"en"})"),
       Want::kInvalid, kInvalid},
      {"other scope kind", with(R"({"schemaVersion":1,"scope":"project","language":"en"})"),
       Want::kInvalid, kInvalid},
      {"version 1 in French", with(R"({"schemaVersion":1,"scope":"workspace","language":"fr"})"),
       Want::kInvalid, kInvalid},
      {"version 2 with a language",
       with(R"({"schemaVersion":2,"scope":"workspace","namingPolicy":"stable-english",)"
            R"("language":"en"})"),
       Want::kInvalid, kInvalid},
      {"version 3 with another policy",
       with(R"({"schemaVersion":3,"scope":"workspace","namingPolicy":"localized"})"),
       Want::kInvalid, kInvalid},
      {"folder with a hidden path",
       with(R"({"schemaVersion":2,"scope":"workspace","namingPolicy":"stable-english",)"
            R"("folders":[{"id":"a","role":"image","path":".images"}]})"),
       Want::kInvalid, kInvalid},
      {"folder without role",
       with(R"({"schemaVersion":2,"scope":"workspace","namingPolicy":"stable-english",)"
            R"("folders":[{"id":"a","path":"images"}]})"),
       Want::kInvalid, kInvalid},
      {"folder with a bad id",
       with(R"({"schemaVersion":2,"scope":"workspace","namingPolicy":"stable-english",)"
            R"("folders":[{"id":"prn","role":"image","path":"images"}]})"),
       Want::kInvalid, kInvalid},
      {"not an object", with(R"([1,2])"), Want::kInvalid, kInvalid},
      {"wrong type", with(R"({"schemaVersion":"1","scope":"workspace","language":"en"})"),
       Want::kInvalid, kInvalid},
      {"no data", with(""), Want::kInvalid, kInvalid},
      {"bad before digest",
       [](CatalogOperation& op) {
         op.layout = Layout(R"({"schemaVersion":1,"scope":"workspace","language":"en"})");
         // The document itself would pass, so the digest is the cause. Unlike copy_request_digest,
         // this one may not be empty.
         op.layout->before_digest = "";
       },
       Want::kInvalid, kInvalid},
  };
  for (const Case& c : cases) Check(c);
}

// Covers both layers of a change: the single target with its scope and revision, and the list as a
// whole, in which a target may appear once.
TEST(CatalogOperationValidateTest, Changes) {
  const Case cases[] = {
      {"one of each",
       [](CatalogOperation& op) {
         // Revisions follow per target, here 0 to 1, 2 to 3 and 0 to 1, so the changes of one
         // operation need no common revision.
         op.changes = {{.expected_revision = 0, .record = Record("asset-1", 1)},
                       {.expected_revision = 2, .folder = Folder("images", 3)},
                       {.expected_revision = 0, .link = LinkAt("use-1", 1)}};
       },
       Want::kValid, ""},
      {"expected 3 needs revision 4",
       [](CatalogOperation& op) {
         op.changes = {{.expected_revision = 3, .record = Record("asset-1", 4)}};
       },
       Want::kValid, ""},
      {"expected 3 with revision 3",
       [](CatalogOperation& op) {
         // The target still carries 3 instead of 3 + 1 = 4, which counts as a conflict and not as
         // invalid data, since the record passes its own rule.
         op.changes = {{.expected_revision = 3, .record = Record("asset-1", 3)}};
       },
       Want::kConflict, "catalog conflict"},
      {"record of another scope",
       [](CatalogOperation& op) {
         CatalogRecord r = Record("asset-1", 1);
         // The scope kind still matches, so the refusal shows that the id is compared too.
         r.scope.id = "other";
         op.changes = {{.expected_revision = 0, .record = r}};
       },
       Want::kConflict, "catalog conflict"},
      {"link of another scope kind",
       [](CatalogOperation& op) {
         CatalogLink l = LinkAt("use-1", 1);
         // The counterpart of the record case: the kind differs and the id stays. A
         // generation-input link passes its own rule in a project scope, so the mismatch surfaces
         // as a conflict.
         l.scope.kind = "project";
         op.changes = {{.expected_revision = 0, .link = l}};
       },
       Want::kConflict, "catalog conflict"},
      {"invalid target reports its own rule",
       [](CatalogOperation& op) {
         CatalogRecord r = Record("asset-1", 1);
         // Scope and revision are right, and the record's message arrives with its context intact
         // instead of being reduced to the bare text.
         r.rating = 9;
         op.changes = {{.expected_revision = 0, .record = r}};
       },
       Want::kInvalid, kInvalid + ": rating must be between 0 and 5"},
      {"negative expected revision",
       [](CatalogOperation& op) {
         // Revision 0 does follow -1, so the sum alone would fit; the negative value is refused
         // before the target is looked at.
         op.changes = {{.expected_revision = -1, .record = Record("asset-1", 0)}};
       },
       Want::kInvalid, kInvalid},
      {"no target", [](CatalogOperation& op) { op.changes = {{.expected_revision = 0}}; },
       Want::kInvalid, kInvalid},
      {"two targets",
       [](CatalogOperation& op) {
         // Both targets fit the scope and the revision, so it is the count of 2 that fails.
         op.changes = {{.expected_revision = 0,
                        .record = Record("asset-1", 1),
                        .folder = Folder("images", 1)}};
       },
       Want::kInvalid, kInvalid},
      {"same record twice with following revisions",
       [](CatalogOperation& op) {
         // The revisions form a proper chain, 0 to 1 and 1 to 2, and each change passes alone; the
         // repeated key "record/asset-1" is what is refused.
         op.changes = {{.expected_revision = 0, .record = Record("asset-1", 1)},
                       {.expected_revision = 1, .record = Record("asset-1", 2)}};
       },
       Want::kInvalid, kInvalid},
      {"a record and a folder may share an id",
       [](CatalogOperation& op) {
         // The keys are "record/x1" and "folder/x1", so the second insert succeeds.
         op.changes = {{.expected_revision = 0, .record = Record("x1", 1)},
                       {.expected_revision = 0, .folder = Folder("x1", 1)}};
       },
       Want::kValid, ""},
  };
  for (const Case& c : cases) Check(c);
}

// Covers what each kind of file step demands. Steps with other fields than a move are spelled out
// first; the remaining cases start from a move that passes and alter it.
TEST(CatalogOperationValidateTest, FileSteps) {
  auto files = [](std::vector<CatalogFileAction> steps) {
    // Captures steps by copy because the parameter ends with the call, while the edit runs later
    // in the loop.
    return [steps](CatalogOperation& op) { op.files = steps; };
  };
  // Unlike the edits in a Case, this one is applied at once, while the table is being built, and
  // the finished step is returned.
  auto step = [](std::function<void(CatalogFileAction&)> edit) {
    CatalogFileAction f = Move("upload/a.png", "images/a.png");
    edit(f);
    return f;
  };
  // Has no source, digest or identity: a target is enough for mkdir.
  const CatalogFileAction mkdir{.kind = "mkdir", .to_root = "library", .to_path = "images"};
  // Carries a file_identity in place of a digest. Validate asks that the text is not empty and
  // does not look inside it.
  const CatalogFileAction rename{.kind = "rename-directory",
                                 .from_root = "library",
                                 .from_path = "old",
                                 .to_root = "library",
                                 .to_path = "new",
                                 .file_identity = "dev:1/ino:2"};
  // Source and target name the same directory, as this kind demands; a later case changes the
  // target to "y" and is refused.
  const CatalogFileAction remove{.kind = "remove-empty-directory",
                                 .from_root = "trash",
                                 .from_path = "x",
                                 .to_root = "trash",
                                 .to_path = "x",
                                 .file_identity = "dev:1/ino:3"};
  const Case cases[] = {
      {"move with hidden segments", files({Move(".staging/a.png", "images/.a.png")}), Want::kValid,
       ""},
      {"mkdir without source", files({mkdir}), Want::kValid, ""},
      {"rename and remove", files({rename, remove}), Want::kValid, ""},
      {"publish", files({step([](CatalogFileAction& f) { f.kind = "publish"; })}), Want::kValid,
       ""},
      {"unknown kind", files({step([](CatalogFileAction& f) { f.kind = "copy"; })}), Want::kInvalid,
       kInvalid},
      {"unknown target root", files({step([](CatalogFileAction& f) { f.to_root = "home"; })}),
       Want::kInvalid, kInvalid},
      {"target path escapes", files({step([](CatalogFileAction& f) { f.to_path = "../a"; })}),
       Want::kInvalid, kInvalid},
      {"source path absolute",
       files({step([](CatalogFileAction& f) { f.from_path = "/etc/passwd"; })}), Want::kInvalid,
       kInvalid},
      {"move without source root", files({step([](CatalogFileAction& f) { f.from_root = ""; })}),
       Want::kInvalid, kInvalid},
      {"negative size", files({step([](CatalogFileAction& f) { f.size_bytes = -1; })}),
       Want::kInvalid, kInvalid},
      {"move without digest", files({step([](CatalogFileAction& f) { f.content_hash = ""; })}),
       Want::kInvalid, kInvalid},
      {"rename without identity", files({step([&](CatalogFileAction& f) {
         // Swaps the move for the rename above before clearing one field. Capturing by reference
         // is fine here, since step calls the lambda while rename is still in scope.
         f = rename;
         f.file_identity = "";
       })}),
       Want::kInvalid, kInvalid},
      {"remove of another path", files({step([&](CatalogFileAction& f) {
         f = remove;
         f.to_path = "y";
       })}),
       Want::kInvalid, kInvalid},
      {"the second step is checked too",
       files({mkdir, step([](CatalogFileAction& f) { f.to_path = "a//b"; })}), Want::kInvalid,
       kInvalid},
  };
  for (const Case& c : cases) Check(c);
}

// Writes an operation out, reads it back and compares the two as a whole. The minimal operation
// first fixes the exact text: unset optional fields vanish, among them the empty files list, while
// a nextFile of 0 and an empty changes list are written.
TEST(CatalogOperationJsonTest, RoundTripKeepsLayoutBytes) {
  CatalogOperation op = Operation();
  auto empty = json::MarshalChecked(op);
  PLUVO_ASSERT_OK(empty);
  EXPECT_EQ(*empty, R"({"schemaVersion":1,"id":"op-1","scope":{"kind":"workspace","id":"main"},)"
                    R"("requestDigest":")" +
                        kDigest +
                        R"(","stage":"prepared","revision":1,"nextFile":0,"changes":[]})");

  // The space after the first comma would be lost if the layout were parsed and written anew, so
  // it shows whether the original bytes survive.
  op.layout = Layout(R"({"schemaVersion":1, "scope":"workspace","language":"en"})");
  op.files = {Move("a", "b")};
  op.changes = {{.expected_revision = 0, .record = Record("asset-1", 1)}};
  auto text = json::MarshalChecked(op);
  PLUVO_ASSERT_OK(text);
  CatalogOperation back;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(*text, &back));
  EXPECT_EQ(back, op);
  // Checks the text itself as well, so the guarantee does not rest on how equality is defined for
  // raw JSON.
  EXPECT_EQ(back.layout->data.text(),
            R"({"schemaVersion":1, "scope":"workspace","language":"en"})");
  // The copy must also pass the rules: the change still pairs an expected_revision of 0 with
  // revision 1, and the layout text still decodes.
  PLUVO_EXPECT_OK(back.Validate());
}

// Judges a state by the exact message, with the empty text meaning that it passes. A malformed
// scope id is reported as a header failure, a wrong scope kind as a scope failure.
TEST(CatalogStateValidateTest, Rules) {
  struct StateCase {
    std::string name;
    std::function<void(CatalogState&)> edit;
    std::string want;  // "" for valid
  };
  const StateCase cases[] = {
      {"active", [](CatalogState&) {}, ""},
      {"each status",
       [](CatalogState& s) {
         // Calls Validate for each of the four statuses itself and leaves the state at
         // "recovering", which the outer loop then checks once more.
         for (const char* status : {"conflict", "inactive", "migrating", "recovering"}) {
           s.status = status;
           PLUVO_EXPECT_OK(s.Validate()) << status;
         }
       },
       ""},
      {"paused", [](CatalogState& s) { s.status = "paused"; }, kInvalid + ": scope status"},
      {"revision 0", [](CatalogState& s) { s.revision = 0; }, kInvalid + ": header"},
      {"version 2",
       [](CatalogState& s) {
         s.schema_version = 2;
         // Revision 0 alone gives a header failure, so the expected message shows that the version
         // is judged before it.
         s.revision = 0;
       },
       "unsupported catalog version"},
      {"scope id is the header id", [](CatalogState& s) { s.scope.id = "bad id"; },
       kInvalid + ": header"},
      {"scope kind", [](CatalogState& s) { s.scope.kind = "account"; }, kInvalid + ": scope"},
      {"active operation", [](CatalogState& s) { s.active_operation_id = "op-1"; }, ""},
      {"bad active operation",
       [](CatalogState& s) {
         s.active_operation_id = "op 1";
         // Both fields are wrong. The bare message shows that the operation id is judged before
         // the status, which would have added ": scope status".
         s.status = "paused";
       },
       kInvalid},
      {"unchecked fields",
       [](CatalogState& s) {
         // Neither this text nor the checkpoint has a plausible form, yet the state passes, so
         // code that reads them cannot rely on Validate having checked them.
         s.sync_status = "??";
         s.checkpoint = "!!";
         s.rebuilding = true;
         s.layout_initialized = true;
       },
       ""},
  };
  for (const StateCase& c : cases) {
    // Built anew for each case, so that an edit does not carry over into the next.
    CatalogState s{.schema_version = 1, .revision = 1, .scope = kScope, .status = "active"};
    c.edit(s);
    Error err = s.Validate();
    if (c.want.empty()) {
      PLUVO_EXPECT_OK(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
}

// Fixes the text at both ends. Flags that are false and an empty operation id are left out; once
// set, layoutInitialized comes ahead of schemaVersion, while activeOperationId and rebuilding
// follow the status.
TEST(CatalogStateJsonTest, Omissions) {
  CatalogState s{.schema_version = 1, .revision = 2, .scope = kScope, .status = "active"};
  EXPECT_EQ(json::Marshal(s),
            R"({"schemaVersion":1,"revision":2,"scope":{"kind":"workspace","id":"main"},)"
            R"("status":"active"})");
  s.layout_initialized = true;
  s.active_operation_id = "op-1";
  s.rebuilding = true;
  EXPECT_EQ(json::Marshal(s), R"({"layoutInitialized":true,"schemaVersion":1,"revision":2,)"
                              R"("scope":{"kind":"workspace","id":"main"},"status":"active",)"
                              R"("activeOperationId":"op-1","rebuilding":true})");
}

}  // namespace
}  // namespace pluvo::domain
