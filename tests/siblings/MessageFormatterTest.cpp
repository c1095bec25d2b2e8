/*
 * Checks how values streamed into a formatter with << fill the numbered placeholders of the text
 * given to Format. A table of cases covers the placeholder syntax, and single tests cover null
 * texts, number bases, conversion to UTF-8 and reuse after Clear.
 */
#include "QResource/MessageFormatter.h"

#include <gtest/gtest.h>

namespace {

struct FormatCase {
  const char* name;
  const char* text;
  std::vector<std::string> inserts;
  const char* expected;
};

class MessageFormatterFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(MessageFormatterFormatTest, RendersPlaceholders) {
  const FormatCase& c = GetParam();
  QResource::MessageFormatter f;
  for (const auto& s : c.inserts) f << s;
  EXPECT_EQ(f.Format(c.text), c.expected);
}

// The case above twenty-two passes 23 inserts, so %23 stays as written because of its number, not
// for want of an insert.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageFormatterFormatTest,
    ::testing::Values(
        FormatCase{"InOrder", "Job:%1 step:%2", {"5", "7"}, "Job:5 step:7"},
        FormatCase{"OutOfOrder", "%2 then %1", {"a", "b"}, "b then a"},
        FormatCase{"Repeated", "%1%1", {"x"}, "xx"},
        FormatCase{"FewerInsertsThanPlaceholders", "a %1 b %2 c %3", {"1"}, "a 1 b %2 c %3"},
        FormatCase{"PercentAtEnd", "100%", {}, "100%"},
        FormatCase{"DoublePercent", "50%% of %1", {"x"}, "50% of x"},
        FormatCase{"PercentNotFollowedByDigit", "%a %", {}, "%a %"},
        FormatCase{"PlaceholderAboveTwentyTwo", "%23 %22", std::vector<std::string>(23, "v"), "%23 v"},
        FormatCase{"PlaceholderZero", "%0", {"v"}, "%0"},
        FormatCase{"NoPlaceholders", "plain", {"unused"}, "plain"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageFormatterTest, NullTextRendersAsNull) {
  QResource::MessageFormatter f;
  EXPECT_EQ(f.Format(nullptr), "(null)");
  const char* nullInsert = nullptr;
  const char16_t* nullWide = nullptr;
  f << nullInsert << nullWide;
  EXPECT_EQ(f.Format("%1 %2"), "(null) (null)");
}

TEST(MessageFormatterTest, ManipulatorsApplyToTheIntegersThatFollow) {
  QResource::MessageFormatter f;
  // A base holds until the next manipulator: the first 255 is decimal, the second FF, and the
  // negative int32_t shows its 32-bit pattern, 80004005, without a sign.
  f << 255 << KovFormat::WideHex << 255 << static_cast<int32_t>(0x80004005u) << KovFormat::Dec << -1
    << static_cast<uint32_t>(4294967295u) << static_cast<unsigned long>(7);
  EXPECT_EQ(f.Format("%1 %2 %3 %4 %5 %6"), "255 FF 80004005 -1 4294967295 7");
}

TEST(MessageFormatterTest, WideAndNarrowTextsBecomeUtf8) {
  QResource::MessageFormatter f;
  f << u"K\u00f6ln" << std::u16string(u"PU1") << "narrow" << L"wide";
  EXPECT_EQ(f.Format("%1|%2|%3|%4"), "K\xc3\xb6ln|PU1|narrow|wide");
}

TEST(MessageFormatterTest, ClearForgetsInsertsAndBase) {
  QResource::MessageFormatter f;
  f << KovFormat::WideHex << 16;
  // Had the insert survived, %1 would still be the first 16, rendered as 10 in hex; had only the
  // base survived, the new 16 would read 10.
  f.Clear();
  f << 16;
  EXPECT_EQ(f.Format("%1"), "16");
  EXPECT_EQ(f.InsertCount(), 1u);
}

}  // namespace
