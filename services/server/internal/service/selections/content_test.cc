// The card content rules: options, fields, generation plans, intents, submitted values,
// reference snapshots and reuse fingerprints.
#include "services/server/internal/service/selections/content.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::selections {
namespace {

// The parse result is unwrapped unchecked, so the text must be valid JSON; the callers pass
// literals written in these tests.
json::Value J(const char* text) { return json::Parse(text).value(); }

// The id "plan" reappears in expected error texts and as a key in submitted values, so it cannot
// change alone. The required flag keeps its default, which lets a test see the validator set it.
FormField Settings(std::string kind = "image") {
  FormField f;
  f.id = "plan";
  f.type = "generation_settings";
  f.kind = std::move(kind);
  return f;
}

// Label, bounds and options stay unset, so a test sets only what its rule needs and can watch
// normalising fill in the rest.
FormField Field(std::string id, std::string type) {
  FormField f;
  f.id = std::move(id);
  f.type = std::move(type);
  return f;
}

GenerationPlanIntentItem Item(std::string id, std::string kind = "image") {
  GenerationPlanIntentItem item;
  item.id = std::move(id);
  item.kind = std::move(kind);
  item.prompt = "a cat";
  return item;
}

// Ids run i0, i1 and so on, and items take the default kind image, matching the default of
// Settings(). Nothing is checked here, so a count past the limit, such as 51, can be built.
GenerationPlanIntent Intent(std::string operation, size_t items) {
  GenerationPlanIntent intent{.version = 1, .operation = std::move(operation)};
  for (size_t i = 0; i < items; ++i) intent.items.push_back(Item("i" + std::to_string(i)));
  return intent;
}

// Success becomes the empty string, so one error column in a table serves passing and failing
// cases alike.
std::string ErrorText(const Error& err) { return err ? err.Message() : ""; }

TEST(SelectionContentTest, GenerationPlanFieldsAreOneSettingsFieldOfAMediaKind) {
  struct Case {
    const char* name;
    std::vector<FormField> fields;
    std::string error;
  };
  // Messages are compared whole, including the sentinel's text in front. The audio case has the
  // right number of fields, so it gets past the count rule and fails on the kind.
  const std::vector<Case> cases = {
      {"alone", {Settings()}, ""},
      {"none",
       {Field("name", "text")},
       "invalid generation_plan form: generation_plan requires one generation_settings field"},
      {"mixed",
       {Settings(), Field("name", "text")},
       "invalid generation_plan form: generation plans require exactly one generation_settings "
       "field and cannot mix other fields"},
      {"two",
       {Settings(), Settings("video")},
       "invalid generation_plan form: generation plans require exactly one generation_settings "
       "field and cannot mix other fields"},
      {"audio",
       {Settings("audio")},
       "invalid generation_plan form: generation_settings field \"plan\" requires kind=image or "
       "kind=video (got \"audio\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The validator writes to the fields it is given, and the table is const, so each case works
    // on a copy.
    std::vector<FormField> fields = c.fields;
    Error err = ValidateGenerationPlanFields("generation_plan", fields);
    EXPECT_EQ(ErrorText(err), c.error);
    if (err) {
      // The text alone would not prove that callers can match the error by its sentinel.
      EXPECT_TRUE(Is(err, ErrInvalidGenerationPlanForm));
    }
    if (!err) {
      EXPECT_TRUE(fields[0].required) << "the one settings field becomes required";
    }
  }
  // The same lone text field fails in the "none" case above; only the card kind differs.
  std::vector<FormField> other = {Field("name", "text")};
  PLUVO_EXPECT_OK(ValidateGenerationPlanFields("form", other));
}

TEST(SelectionContentTest, IntentsHoldOneOrUpToFiftyDistinctItemsOfTheCurrentProject) {
  GenerationPlanIntent spaced = Intent("create_batch", 2);
  // The raw ids "i0" and " i0 " differ, so the duplicate is found only if trimming comes before
  // the comparison.
  spaced.items[1].id = " i0 ";
  GenerationPlanIntent foreign = Intent("create_single", 1);
  // The id is longer than an error message will quote: the expected text cuts it short and ends it
  // with dots.
  foreign.items[0].document_context = GenerationDocumentContext{.project_id = std::string(30, 'x')};
  GenerationPlanIntent video = Intent("create_single", 1);
  // The item is acceptable by itself and fails only against the image settings field passed in the
  // loop below.
  video.items[0].kind = "video";
  struct Case {
    const char* name;
    GenerationPlanIntent intent;
    std::string error;
  };
  // The version 2 case has no items either, yet its expected error names the version, so the
  // version has to be checked before the item count.
  const std::vector<Case> cases = {
      {"batch of 50", Intent("create_batch", 50), ""},
      {"batch of 51", Intent("create_batch", 51),
       "invalid generation plan intent: create_batch requires 1-50 items (got 51)"},
      {"single of 2", Intent("create_single", 2),
       "invalid generation plan intent: create_single requires exactly one item (got 2)"},
      {"version 2", GenerationPlanIntent{.version = 2, .operation = "create_single"},
       "invalid generation plan intent: unsupported version 2"},
      {"duplicate after trimming", spaced,
       "invalid generation plan intent: duplicate item id \"i0\""},
      {"foreign project", foreign,
       "invalid generation plan intent: item 0: documentContext.projectId "
       "\"xxxxxxxxxxxxxxxxxxxxxxxx...\" does not match current project"},
      {"kind of the settings field", video,
       "invalid generation plan intent: item 0 kind \"video\" does not match generation "
       "settings kind \"image\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeAndValidateSelectionIntent("p1", "generation_plan", {Settings()}, c.intent);
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.error);
    if (!got.ok()) {
      EXPECT_TRUE(Is(got.error(), ErrInvalidGenerationPlanIntent));
    }
  }

  // The document context names no project, so it takes the trimmed argument "p1". The reference
  // ids " a ", "", "b", "a" are trimmed, lose the blank and the repeat, and keep first-seen order:
  // a, b.
  GenerationPlanIntent bound = Intent("create_single", 1);
  bound.items[0].document_context = GenerationDocumentContext{.document_id = " d1 "};
  bound.items[0].reference_asset_ids = {" a ", "", "b", "a"};
  auto normalized = NormalizeGenerationPlanIntent(" p1 ", bound);
  PLUVO_ASSERT_OK(normalized);
  // The first dereference opens the Result, the second the optional inside it. Comparing the
  // encoded text also pins member names and order.
  EXPECT_EQ(json::MarshalChecked(**normalized).value(),
            R"({"version":1,"operation":"create_single","items":[{"id":"i0","kind":"image",)"
            R"("prompt":"a cat","documentContext":{"projectId":"p1","documentId":"d1"},)"
            R"("referenceAssetIds":["a","b"]}]})");
  // The empty braces stand for no intent at all, which a generation plan refuses.
  auto missing = NormalizeAndValidateSelectionIntent("p1", "generation_plan", {Settings()}, {});
  EXPECT_EQ(missing.error().Message(),
            "invalid generation plan intent: generation_plan requires intent");
}

TEST(SelectionContentTest, OptionsAndFieldsNormalise) {
  // A blank label falls back to the trimmed id, and a blank description is left out of the JSON.
  auto options = NormalizeOptions({{" a ", " ", ""}, {"b", "B", " why "}}, false);
  PLUVO_ASSERT_OK(options);
  EXPECT_EQ(json::Marshal(*options),
            R"([{"id":"a","label":"a"},{"id":"b","label":"B","description":"why"}])");
  EXPECT_EQ(NormalizeOptions({{"a", "", ""}, {" a", "", ""}}, false).error().Message(),
            "duplicate selection option id \"a\"");
  EXPECT_EQ(NormalizeOptions({}, false).error().Message(),
            "at least one selection option is required");
  PLUVO_EXPECT_OK(NormalizeOptions({}, true));

  struct ImagesCase {
    std::optional<double> max;
    double want;
  };
  // The maximum is held between 1 and 9 and defaults to 3 when unset: 0 becomes 1 and 20 becomes
  // 9. A fraction inside the range is kept, so 2.5 stays 2.5.
  for (const ImagesCase& c :
       std::vector<ImagesCase>{{0, 1}, {20, 9}, {std::nullopt, 3}, {2.5, 2.5}}) {
    FormField images = Field("pics", "images");
    images.max = c.max;
    auto fields = NormalizeFields({images});
    PLUVO_ASSERT_OK(fields);
    EXPECT_EQ((*fields)[0].max, c.want);
    EXPECT_EQ((*fields)[0].label, "pics");
  }
  // The padded type must be trimmed before it is looked up; otherwise the error would be about an
  // unsupported type, not missing options.
  FormField select = Field("size", " select ");
  EXPECT_EQ(NormalizeFields({select}).error().Message(), "form field \"size\" needs options");
  FormField withdrawn = Field("p", "text");
  // A default value carrying this key is refused even on a plain text field, with a fixed message
  // asking the user to start the confirmation again.
  withdrawn.default_value = J(R"({"promptOptimization":true})");
  EXPECT_EQ(NormalizeFields({withdrawn}).error().Message(), "提示词优化已下线，请重新发起确认");
  EXPECT_EQ(NormalizeFields({Field("x", "color")}).error().Message(),
            "form field \"x\" has unsupported type \"color\"");
}

TEST(SelectionContentTest, SubmittedValuesAreCheckedFieldByField) {
  FormField count = Field("count", "number");
  count.min = 1;
  count.max = 4;
  FormField pics = Field("pics", "images");
  // An image count is whole, so a limit of 2.5 admits two images and the error reports 2.
  pics.max = 2.5;
  FormField note = Field("note", "text");
  note.required = true;
  // ValidateGenerationPlanFields is not run on this field, so it stays optional and cases may
  // leave "plan" out.
  FormField settings = Settings();
  const std::vector<FormField> fields = {count, pics, note, settings};
  struct Case {
    const char* name;
    const char* values;
    std::string want;  // the normalised values, or the error text
  };
  // Failing cases fill in "note" so that its required rule does not hide the error under test;
  // only "required missing" omits it. The last case also lacks both arrays, yet expects the kind
  // error, so the kind is checked first. In the valid case the blank referencePrompt is accepted
  // because a referenceId is present, and the blank label is dropped.
  const std::vector<Case> cases = {
      {"all valid",
       R"({"count":2,"note":" hi ","plan":{"kind":" image ","routeId":" r ","params":{"b":1},)"
       R"("referenceAssetIds":[" x","x",""],"promptSupplements":[{"referenceName":" n ",)"
       R"("referencePrompt":"","referenceId":" id "}],"label":" "}})",
       R"({"count":2,"note":"hi","plan":{"kind":"image","routeId":"r","params":{"b":1},)"
       R"("referenceAssetIds":["x"],"promptSupplements":[{"referenceName":"n",)"
       R"("referencePrompt":"","referenceId":"id"}]}})"},
      {"extra key", R"({"note":"a","other":1})", "unknown form field \"other\""},
      {"number as text", R"({"note":"a","count":"2"})", "form field \"count\" expects a number"},
      {"number above max", R"({"note":"a","count":5})", "form field \"count\" must be <= 4"},
      {"three images over 2.5", R"({"note":"a","pics":["a","b","c"]})",
       "form field \"pics\" accepts at most 2 images"},
      {"required missing", R"({"count":1})", "form field \"note\" is required"},
      {"settings without reference ids",
       R"({"note":"a","plan":{"kind":"image","routeId":"r","params":{},"promptSupplements":[]}})",
       "form field \"plan\" expects referenceAssetIds to be an array"},
      {"supplement without id or prompt",
       R"({"note":"a","plan":{"kind":"image","routeId":"r","params":{},"referenceAssetIds":[],)"
       R"("promptSupplements":[{"referenceName":"n","referencePrompt":" "}]}})",
       "form field \"plan\" requires promptSupplements[0].referenceId or referencePrompt"},
      {"settings of another kind",
       R"({"note":"a","plan":{"kind":"video","routeId":"r","params":{}}})",
       "form field \"plan\" requires kind=image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateFormValues(fields, J(c.values));
    const std::string text = got.ok() ? json::MarshalChecked(*got).value() : got.error().Message();
    EXPECT_EQ(text, c.want);
  }
  // A card without fields has its own message, rather than reporting "a" as an unknown field.
  EXPECT_EQ(ValidateFormValues({}, J(R"({"a":1})")).error().Message(),
            "selection does not accept form values");
}

TEST(SelectionContentTest, ReferenceSnapshotsFollowTheIntentItems) {
  std::optional<GenerationPlanIntent> intent = Intent("create_batch", 2);
  // Snapshots are given as i1 then i0, the reverse of the intent, and must come back in intent
  // order. For i1, the bindings " a " and "a" fold into one, and the binding with only a label is
  // dropped.
  std::vector<GenerationReferenceSnapshot> given = {
      {" i1 ",
       {"b", " b"},
       {{"", "", "", " a ", "", ""}, {"", "", "", "a", "", ""}, {"", "", "", "", "only label", ""}},
       {}},
      {"i0", {}, {}, {" u ", "u"}},
  };
  auto got = NormalizeGenerationReferenceSnapshots(given, "generation_plan", intent);
  PLUVO_ASSERT_OK(got);
  EXPECT_EQ(json::Marshal(*got),
            R"([{"itemId":"i0","referenceUrls":["u"]},)"
            R"({"itemId":"i1","referenceAssetIds":["b"],"referenceBindings":[{"assetId":"a"}]}])");
  // The intent holds only i0 and i1, so i9 matches no item.
  EXPECT_EQ(
      NormalizeGenerationReferenceSnapshots({{"i9"}}, "generation_plan", intent).error().Message(),
      "unknown generation reference itemId \"i9\"");
  // Here i0 is a known item, so the refusal comes from the card kind alone.
  EXPECT_EQ(NormalizeGenerationReferenceSnapshots({{"i0"}}, "form", intent).error().Message(),
            "generationReferences require a generation_plan selection");
}

TEST(SelectionContentTest, ReuseFingerprintsCompareTheQuestionOnly) {
  const ReusableQuestion choice{.kind = "pick", .prompt = "Which?", .options = {{"a", "A", ""}}};
  ReusableQuestion spaced = choice;
  // Padding in the prompt and the option id must not make a repeated question look new.
  spaced.prompt = " Which? ";
  spaced.options = {{" a ", "A", ""}};
  ReusableQuestion custom = choice;
  custom.allow_custom = true;
  const ReusableQuestion form{.kind = "form", .prompt = "Fill", .fields = {Field("n", "text")}};
  ReusableQuestion form_custom = form;
  form_custom.allow_custom = true;
  // Both the options and the custom flag differ from the plain form, and neither may change a
  // form's fingerprint.
  form_custom.options = {{"x", "X", ""}};
  // The project is the same for every call, so any difference comes from the question.
  auto print = [](const ReusableQuestion& q) {
    return ReusableSelectionFingerprint("p1", q).value();
  };
  EXPECT_EQ(print(choice), print(spaced));
  EXPECT_NE(print(choice), print(custom));
  EXPECT_EQ(print(form), print(form_custom));
  // The exact text is pinned because fingerprints are compared whole. For this choice, neither the
  // kind "pick" nor the project id appears in it, while a false allowCustom is written out.
  EXPECT_EQ(print(choice),
            R"({"interaction":{"prompt":"Which?","options":[{"id":"a","label":"A"}],)"
            R"("allowCustom":false}})");
}

}  // namespace
}  // namespace pluvo::service::selections
