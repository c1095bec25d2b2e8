/*
 * Checks that escaping turns control characters and backslashes into visible forms and that
 * unescaping restores the exact bytes. A table fixes the form of chosen cases in both directions,
 * then all byte values and random strings test the round trip. The last tests cover appending to
 * existing text and reading input that holds incomplete forms.
 */
#include "QLog/LineEscape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace std::string_literals;

bool HasControlOrLineBreak(const std::string& s) {
  for (char c : s) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up, as in UTF-8 text, would be
    // negative and pass for controls.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

struct EscapeCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits.
  const char* name;
  // A std::string, not a C string, so that the text may hold a zero byte: "a\0b"s keeps all three
  // bytes.
  std::string text;
  std::string escaped;
};

class LineEscapeFormTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LineEscapeFormTest, GivesTheDocumentedFormAndReadsBack) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(QLog::EscapeControls(c.text), c.escaped);
  EXPECT_EQ(QLog::UnescapeControls(c.escaped), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineEscapeFormTest,
    ::testing::Values(
        EscapeCase{"Plain", "KovJobManager::Add: Adding Job:42", "KovJobManager::Add: Adding Job:42"},
        EscapeCase{"Empty", "", ""},
        EscapeCase{"LineFeed", "a\nb", "a\\nb"},
        EscapeCase{"CarriageReturn", "a\rb", "a\\rb"},
        EscapeCase{"Tab", "\tframe\n", "\\tframe\\n"},
        EscapeCase{"Escape", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        EscapeCase{"Delete", "x\x7fy", "x\\x7fy"},
        EscapeCase{"Nul", "a\0b"s, "a\\x00b"},
        EscapeCase{"OtherC0", "\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
        EscapeCase{"Backslash", "C:\\new", "C:\\\\new"},
        EscapeCase{"TextThatLooksEscaped", "\\n\\x1b", "\\\\n\\\\x1b"},
        EscapeCase{"TrailingBackslash", "end\\", "end\\\\"},
        EscapeCase{"NonAsciiKept", "K\xc3\xb6ln \xe6\x9d\xb1\xe4\xba\xac", "K\xc3\xb6ln \xe6\x9d\xb1\xe4\xba\xac"},
        // Controls at the edges of the blocks the scan reads at once (eight
        // or sixteen bytes, the last block of a long text overlapping the one
        // before).
        EscapeCase{"ControlAtWordEnd", "0123456\n89", "0123456\\n89"},
        EscapeCase{"ControlAfterFirstWord", "01234567\n9", "01234567\\n9"},
        EscapeCase{"ControlInFirstBlock", "0123456789ab\rdefghij", "0123456789ab\\rdefghij"},
        EscapeCase{"BackslashStartingSecondBlock", "0123456789abcdef\\", "0123456789abcdef\\\\"},
        EscapeCase{"ControlInOverlappingTail", "0123456789abcdef0\x1b", "0123456789abcdef0\\x1b"},
        EscapeCase{"ControlLastOfLongText", std::string(40, 'a') + "\x7f", std::string(40, 'a') + "\\x7f"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineEscapeTest, EveryByteRoundTripsAndNoControlSurvives) {
  std::string all;
  // The counter is an int because an eight-bit one could never reach 256 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string escaped = QLog::EscapeControls(all);
  EXPECT_FALSE(HasControlOrLineBreak(escaped));
  EXPECT_EQ(QLog::UnescapeControls(escaped), all);

  // Random byte strings of every length up to 40, weighted towards the bytes
  // that need escaping, so that they fall at every offset of a word.
  std::mt19937 rng(20261218);
  // 'x' and '1' need no escaping themselves, but after a backslash they resemble a hex form, which
  // reading back must not confuse with a real one.
  const char special[] = {'\n', '\r', '\t', '\x1b', '\x7f', '\\', '\0', 'x', '1'};
  for (int round = 0; round < 4000; ++round) {
    // Lengths cycle through 0 to 40, so each comes up at least 97 times in 4000 rounds.
    std::string s(static_cast<size_t>(round % 41), ' ');
    for (char& c : s) {
      const unsigned r = rng();
      // The two lowest bits choose a special byte one time in four, and the bits above them pick
      // which. Otherwise bits 8 to 15 give a byte of any value, which may also need escaping.
      c = (r & 3) == 0 ? special[(r >> 2) % sizeof special] : static_cast<char>(r >> 8);
    }
    const std::string e = QLog::EscapeControls(s);
    // Stops at the first failure and prints the round. The fixed seed makes the same string come
    // up again on the next run.
    ASSERT_FALSE(HasControlOrLineBreak(e)) << round;
    ASSERT_EQ(QLog::UnescapeControls(e), s) << round;
  }
}

TEST(LineEscapeTest, AppendKeepsWhatIsAlreadyThere) {
  std::string out = "head ";
  QLog::AppendEscaped(out, "a\nb");
  QLog::AppendEscaped(out, " tail");
  EXPECT_EQ(out, "head a\\nb tail");
}

TEST(LineEscapeTest, ReadingBackKeepsABackslashThatBeginsNoForm) {
  // An unknown letter, a hex form one digit short, a non-hex digit and a lone backslash at the end
  // all stay as they are. The last check shows that upper-case hex digits are read too, although
  // escaping writes lower case.
  EXPECT_EQ(QLog::UnescapeControls("a\\qb"), "a\\qb");
  EXPECT_EQ(QLog::UnescapeControls("\\x4"), "\\x4");
  EXPECT_EQ(QLog::UnescapeControls("\\xg1"), "\\xg1");
  EXPECT_EQ(QLog::UnescapeControls("\\"), "\\");
  EXPECT_EQ(QLog::UnescapeControls("\\x1B"), "\x1b");
}

}  // namespace
