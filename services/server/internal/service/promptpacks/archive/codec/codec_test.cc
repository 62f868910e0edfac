/*
 * Checks that what the two encoders write decodes to the same bytes, both in memory and from file
 * to file, and that malformed containers fail with the matching sentinel error. The containers are
 * made by the encoders and then altered. Since the header takes five bytes, the tests cut at
 * offset 5 to change the text without touching magic or version.
 */
#include "services/server/internal/service/promptpacks/archive/codec/codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::promptpacks::codec {
namespace {

// Steps by 7 modulo 256, so each full run of 256 bytes holds every value once. The i / 256 term
// shifts each run by one: byte 0 is 0 and byte 256 is 1, so the data does not repeat with that
// period.
std::string AllBytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  return s;
}

TEST(QvpackCodecTest, DecodeGivesBackWhatEitherEncoderWrote) {
  // The lengths leave every remainder modulo 3, and so every form of padding. 4099 bytes go well
  // past index 255, where the high part of the position starts to alter the mask.
  const std::vector<std::string> archives = {
      "", "P", "PK", "PK\x03", "PK\x03\x04", std::string(1, '\0'), AllBytes(255), AllBytes(4099)};
  for (const std::string& archive : archives) {
    for (const auto& [version, container] :
         {std::pair<char, std::string>{'\x01', Encode(archive)},
          std::pair<char, std::string>{'\x03', EncodeWithResources(archive)}}) {
      SCOPED_TRACE(::testing::Message() << archive.size() << " bytes, version " << int(version));
      // Five header bytes and four symbols for each group of up to three bytes: an archive of 4
      // bytes gives 5 + 4 * 2 = 13.
      ASSERT_EQ(container.size(), 5 + 4 * ((archive.size() + 2) / 3));
      EXPECT_EQ(container.substr(0, 4), "QVPK");
      EXPECT_EQ(container[4], version);
      EXPECT_EQ(container.find_first_of("\r\n"), std::string::npos);
      auto decoded = Decode(container);
      PLUVO_ASSERT_OK(decoded);
      EXPECT_EQ(*decoded, archive);
    }
  }
}

TEST(QvpackCodecTest, TheArchiveBytesDoNotShowThroughTheContainer) {
  // A run of equal bytes must not give a run of equal symbols: every position is
  // scrambled on its own.
  const std::string container = Encode(std::string(300, 'A'));
  const std::string text = container.substr(5);
  EXPECT_EQ(text.find("AAAA"), std::string::npos);
  // Forty symbols hold 30 bytes, so both slices encode 30 times 'A' and differ by position alone.
  EXPECT_NE(text.substr(0, 40), text.substr(40, 40));
}

TEST(QvpackCodecTest, LineBreaksInsideThePayloadAreSkipped) {
  const std::string archive = AllBytes(100);
  std::string container = Encode(archive);
  std::string broken = container.substr(0, 5);
  // Offsets count from the start of the container. The first break falls after offset 10, in the
  // middle of the second group of symbols, and the last ones follow the padding; both places must
  // be skipped.
  for (size_t i = 5; i < container.size(); ++i) {
    broken.push_back(container[i]);
    if (i % 10 == 0) broken += "\r\n";
  }
  broken += "\n";
  auto decoded = Decode(broken);
  PLUVO_ASSERT_OK(decoded);
  EXPECT_EQ(*decoded, archive);
}

// A file is decoded a block at a time: groups of symbols, line breaks and the position that
// drives the scramble all run on across the block boundaries.
TEST(QvpackCodecTest, AFileDecodesAsTheWholeContainerDoes) {
  // About 2.5 MiB become some 3.3 MiB of text, which DecodeFile reads in four blocks. A block of 1
  // MiB holds whole groups, so it takes the copy with line breaks to split a group between two
  // blocks.
  const std::string archive = AllBytes((size_t{5} << 20) / 2 + 1);
  const std::string plain = EncodeWithResources(archive);
  std::string broken = plain.substr(0, 5);
  for (size_t i = 5; i < plain.size(); ++i) {
    broken.push_back(plain[i]);
    if (i % 4099 == 0) broken += "\r\n";  // shifts every later group against the blocks
  }
  for (const std::string* container : std::vector<const std::string*>{&plain, &broken}) {
    SCOPED_TRACE(container == &plain ? "plain" : "with line breaks");
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(container->data(), 1, container->size(), in), container->size());
    // DecodeFile reads through the descriptor and would not see bytes still in the stream's
    // buffer.
    std::fflush(in);
    PLUVO_ASSERT_OK(DecodeFile(::fileno(in), ::fileno(out)));
    // One byte to spare, so that output longer than the archive shows in the count that pread
    // returns.
    std::string decoded(archive.size() + 1, '\0');
    EXPECT_EQ(::pread(::fileno(out), decoded.data(), decoded.size(), 0),
              static_cast<ssize_t>(archive.size()));
    decoded.resize(archive.size());
    // Compared as a boolean, so a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(decoded == archive);
    std::fclose(in);
    std::fclose(out);
  }
}

TEST(QvpackCodecTest, BadContainersFailWithTheirKind) {
  const std::string good = Encode("PK\x03\x04 an archive");
  std::string bad_symbol = good;
  // Offset 7 is the third symbol of the text, and '*' is not in the alphabet.
  bad_symbol[7] = '*';
  struct Case {
    std::string name;
    std::string container;
    const Error& kind;
    std::string message;  // exact, or the start when prefix is set
    bool prefix = false;
  };
  // The good container has 15 archive bytes and no padding, so dropping its last symbol leaves a
  // group of three. Encode("P") ends in "==", which puts "ABCD" after padding. "A===" pads after
  // one symbol, whose six bits make no byte. That literal is split because "A" would otherwise be
  // read as part of the hex escape.
  const std::vector<Case> cases = {
      {"four bytes", "QVPK", ErrInvalidFormat(), "invalid qvpack format: missing QVPK header"},
      {"empty", "", ErrInvalidFormat(), "invalid qvpack format: missing QVPK header"},
      {"magic in lower case", "qvpk\x01", ErrInvalidFormat(),
       "invalid qvpack format: missing QVPK header"},
      {"version 2", "QVPK\x02" + good.substr(5), ErrUnsupportedVersion(),
       "unsupported qvpack version: 2"},
      {"version 0", std::string("QVPK\0", 5), ErrUnsupportedVersion(),
       "unsupported qvpack version: 0"},
      {"symbol outside the alphabet", bad_symbol, ErrInvalidFormat(),
       "invalid qvpack format: decoding payload: ", true},
      {"truncated group", good.substr(0, good.size() - 1), ErrInvalidFormat(),
       "invalid qvpack format: decoding payload: ", true},
      {"data after padding", Encode("P") + "ABCD", ErrInvalidFormat(),
       "invalid qvpack format: decoding payload: ", true},
      {"padding too early",
       "QVPK\x01"
       "A===",
       ErrInvalidFormat(), "invalid qvpack format: decoding payload: ", true},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.container);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(Is(got.error(), c.kind)) << c.name << ": " << got.error().Message();
    if (c.prefix) {
      EXPECT_TRUE(got.error().Message().starts_with(c.message))
          << c.name << ": " << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.message) << c.name;
    }
  }
  EXPECT_FALSE(Is(Decode("QVPK").error(), ErrUnsupportedVersion()));
}

TEST(QvpackCodecTest, AHeaderWithoutTextIsAnEmptyArchive) {
  // No symbols at all is a complete payload, and line breaks alone do not change that.
  for (const char* container : {"QVPK\x01", "QVPK\x03", "QVPK\x01\r\n"}) {
    auto got = Decode(container);
    PLUVO_ASSERT_OK(got);
    EXPECT_EQ(*got, "");
  }
}

}  // namespace
}  // namespace pluvo::service::promptpacks::codec
