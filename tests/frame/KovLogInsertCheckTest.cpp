#include "frame/KovLogInsertCheck.h"

#include <gtest/gtest.h>

namespace {

using KovLogCheck::HighestPlaceholder;
using KovLogCheck::kNotALiteral;

// What the guarded log macro checks at compile time, from the source form it
// stringises.
#define KOV_PLACEHOLDERS(form) HighestPlaceholder(#form)
static_assert(KOV_PLACEHOLDERS(_T("job %1 on PU %2")) == 2);
static_assert(KOV_PLACEHOLDERS(KOVQ_QSTRUCTURE_ERROR) == kNotALiteral);
static_assert(KOV_LOG_INSERT_COUNT_(<< 1 << KovFormat::WideHex << 2 << KovFormat::Dec) == 2);
static_assert(KOV_LOG_INSERT_COUNT_(<< "text" << u"wide" << static_cast<const void*>(nullptr)) == 3);

TEST(KovLogInsertCheckTest, ReadsTheHighestPlaceholderOfALiteralSourceForm) {
  struct Case {
    const char* source;
    int highest;
  } cases[] = {
      {"_T(\"job %1 on PU %2\")", 2},
      {"_TEXT(\"Stopping all threads.\")", 0},
      {"\"plain narrow %1\"", 1},
      {"u\"wide %3 before %1\"", 3},  // the highest, not the count of signs
      {"_T(\"%1 twice %1\")", 1},
      {"_T(\"rate 100%\")", 0},    // a sign at the end is text
      {"_T(\"100%% of %1\")", 1},  // %% is one percent sign
      {"_T(\"%%1 is text\")", 0},
      {"_T(\"high %23 %22\")", 22},  // above 22 is not a placeholder
      {"_T(\"%0 and %01\")", 1},     // digits are read as the formatter reads them
      {"_T(\"quoted \\\"%2\\\" inside\")", 2},              // an escaped quote does not end the literal
      {"_T(\"a %1\") _T(\" b %2\")", 2},                     // concatenated literals
      {"KOVQ_QSTRUCTURE_ERROR", kNotALiteral},              // a message id
      {"lText", kNotALiteral},                              // a variable
      {"lFlag ? _T(\"a %1\") : _T(\"b\")", kNotALiteral},  // an expression
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HighestPlaceholder(c.source), c.highest) << c.source;
  }
}

TEST(KovLogInsertCheckTest, InsertsMustMatchALiteralAndAreFreeOtherwise) {
  EXPECT_TRUE(KovLogCheck::InsertsMatch("_T(\"job %1 on PU %2\")", 2));
  EXPECT_FALSE(KovLogCheck::InsertsMatch("_T(\"job %1 on PU %2\")", 1));
  EXPECT_FALSE(KovLogCheck::InsertsMatch("_T(\"job %1\")", 2));
  EXPECT_FALSE(KovLogCheck::InsertsMatch("_T(\"no placeholder\")", 1));
  EXPECT_TRUE(KovLogCheck::InsertsMatch("KOVQ_QSTRUCTURE_ERROR", 5));
}

}  // namespace
