/*
 * Checks ValidateAttachments by its results: the list limits, the normalised fields, the exact
 * text of refusals and duplicate ids. File and Files build entries that pass, so a row only has to
 * change what it tests. Both tests walk a table, with SCOPED_TRACE naming the row that failed; an
 * empty error text marks a row that must pass.
 */
#include "packages/agent/attachment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packages/agent/errors.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::agent {
namespace {

// The url and kind stay empty, so an unchanged entry relies on its storage key as locator and has
// its kind derived from image/png.
Attachment File(std::string id, bool referenced = false) {
  return Attachment{.referenced = referenced,
                    .id = std::move(id),
                    .name = "cover.png",
                    .mime_type = "image/png",
                    .size_bytes = 10,
                    .storage_key = "uploads/cover.png"};
}

// The ids u0, u1 and r0, r1 and so on keep the two groups apart, so no row runs into the duplicate
// check.
std::vector<Attachment> Files(int unreferenced, int referenced) {
  std::vector<Attachment> files;
  for (int i = 0; i < unreferenced; ++i) files.push_back(File("u" + std::to_string(i)));
  for (int i = 0; i < referenced; ++i) files.push_back(File("r" + std::to_string(i), true));
  return files;
}

TEST(AgentAttachments, ListLimits) {
  struct Case {
    std::string name;
    int unreferenced;
    int referenced;
    std::string error;  // empty: passes
  };
  // The rows sit on both sides of each limit. 10 + 120 = 130 passes; 11 + 119 has the same total
  // and fails on the unreferenced count alone; 0 + 131 fails on the total alone. The expected text
  // gives the size of the whole list, referenced entries included.
  const Case cases[] = {
      {"none", 0, 0, ""},
      {"10 and 120", 10, 120, ""},
      {"an eleventh unreferenced", 11, 0, "too many agent attachments: got 11, limit 10"},
      {"11 and 119", 11, 119, "too many agent attachments: got 130, limit 10"},
      {"131 referenced", 0, 131, "too many agent attachments: got 131, limit 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Attachment>> got = ValidateAttachments(Files(c.unreferenced, c.referenced));
    if (c.error.empty()) {
      // ASSERT and not EXPECT, because the next line reads a value that a failed result does not
      // have.
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->size(), static_cast<size_t>(c.unreferenced + c.referenced));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      // The text alone would not show that a caller can recognise this error with Is.
      EXPECT_TRUE(Is(got.error(), ErrTooManyAttachments()));
    }
  }
}

TEST(AgentAttachments, NormalizesOneAttachment) {
  struct Case {
    std::string name;
    std::function<void(Attachment&)> change;
    std::string error;  // empty: passes, with want_type and want_kind
    // Defaults for rows that leave the type alone; they match what File builds.
    std::string want_type = "image/png";
    std::string want_kind = "image";
  };
  const std::vector<Case> cases = {
      {"as given", nullptr, ""},
      {"text with capitals and charset",
       [](Attachment& a) { a.mime_type = " Text/Plain; charset=UTF-8 "; }, "", "text/plain",
       "document"},
      {"pdf", [](Attachment& a) { a.mime_type = "application/pdf"; }, "", "application/pdf",
       "document"},
      {"json", [](Attachment& a) { a.mime_type = "application/json"; }, "", "application/json",
       "document"},
      {"word document",
       [](Attachment& a) {
         // No prefix or exact type in KindOf fits this one; the word "document" inside it decides.
         a.mime_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
       },
       "", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "document"},
      {"other application", [](Attachment& a) { a.mime_type = "application/zip"; }, "",
       "application/zip", "other"},
      {"bare type", [](Attachment& a) { a.mime_type = "model"; }, "", "model", "other"},
      {"quoted parameter and trailing semicolon",
       [](Attachment& a) { a.mime_type = R"(video/mp4; codecs="avc1, mp4a";)"; }, "", "video/mp4",
       "video"},
      {"given kind kept", [](Attachment& a) { a.kind = "other"; }, "", "image/png", "other"},
      {"url only",
       [](Attachment& a) {
         // With the key cleared, the address is the only locator. Outer blanks and a scheme in
         // capitals must still pass, so this row also holds ParseURL to giving the scheme in lower
         // case.
         a.storage_key = "";
         a.url = " HTTPS://example.com/a.png ";
       },
       ""},
      {"name of 255 bytes", [](Attachment& a) { a.name = " " + std::string(255, 'n') + " "; }, ""},
      {"name of 256 bytes", [](Attachment& a) { a.name = std::string(256, 'n'); },
       "validating attachment 0: invalid agent argument: attachment a1 has an invalid name"},
      {"blank name", [](Attachment& a) { a.name = "   "; },
       "validating attachment 0: invalid agent argument: attachment a1 has an invalid name"},
      {"bad id", [](Attachment& a) { a.id = "a 1"; },
       "validating attachment 0: invalid agent argument: attachment id contains whitespace or "
       "control characters"},
      {"empty media type", [](Attachment& a) { a.mime_type = " "; },
       "validating attachment 0: invalid agent argument: attachment a1 has invalid MIME type"},
      {"slash without subtype", [](Attachment& a) { a.mime_type = "image/"; },
       "validating attachment 0: invalid agent argument: attachment a1 has invalid MIME type"},
      {"malformed parameter", [](Attachment& a) { a.mime_type = "image/png; charset"; },
       "validating attachment 0: invalid agent argument: attachment a1 has invalid MIME type"},
      {"unclosed quote", [](Attachment& a) { a.mime_type = "image/png; a=\"b"; },
       "validating attachment 0: invalid agent argument: attachment a1 has invalid MIME type"},
      {"conflicting parameter", [](Attachment& a) { a.mime_type = "image/png; a=1; A=2"; },
       "validating attachment 0: invalid agent argument: attachment a1 has invalid MIME type"},
      {"negative size", [](Attachment& a) { a.size_bytes = -1; },
       "validating attachment 0: invalid agent argument: attachment a1 has a negative size"},
      {"no locator", [](Attachment& a) { a.storage_key = "  "; },
       "validating attachment 0: invalid agent argument: attachment a1 has no trusted locator"},
      {"ftp address",
       [](Attachment& a) {
         // The address is absolute and has a host, so its scheme is the reason for the refusal.
         a.storage_key = "";
         a.url = "ftp://example.com/a.png";
       },
       "validating attachment 0: invalid agent argument: attachment a1 has invalid URL"},
      {"address without host",
       [](Attachment& a) {
         // Three slashes leave no host between them, while the scheme is an accepted one.
         a.storage_key = "";
         a.url = "https:///a.png";
       },
       "validating attachment 0: invalid agent argument: attachment a1 has invalid URL"},
      {"storage key and a bad address", [](Attachment& a) { a.url = "not a url"; },
       "validating attachment 0: invalid agent argument: attachment a1 has invalid URL"},
      {"kind not trimmed", [](Attachment& a) { a.kind = " image"; },
       "validating attachment 0: invalid agent argument: attachment a1 has kind \" image\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The blanks around the id make each row that passes check its trimming too; the refusals name
    // the id as a1 for the same reason.
    Attachment given = File(" a1 ");
    // The "as given" row holds nullptr, and calling an empty std::function would throw.
    if (c.change) c.change(given);
    const Attachment before = given;
    Result<std::vector<Attachment>> got = ValidateAttachments({given});
    EXPECT_EQ(given, before);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      // A refused row has no attachment to look at, so the field checks below are passed over.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const Attachment& a = got->at(0);
    EXPECT_EQ(a.id, "a1");
    EXPECT_EQ(a.mime_type, c.want_type);
    EXPECT_EQ(a.kind, c.want_kind);
  }

  // The ids differ as given and match once trimmed. The message has no "validating attachment"
  // prefix, because both entries pass on their own and the list check refuses the second.
  Result<std::vector<Attachment>> twice = ValidateAttachments({File("a1"), File(" a1")});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message(), "invalid agent argument: duplicate attachment a1");
}

}  // namespace
}  // namespace pluvo::agent
