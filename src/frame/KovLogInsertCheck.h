#pragma once
// Compile-time agreement between a log message and its inserts.
//
// KOV_LOG_MESSAGE checks, where its message is written as a literal, that
// the highest placeholder the literal names (%1 .. %22) equals the number of
// inserts the statement passes, so that a message cannot print a placeholder
// as written ("job %1 on PU %2" << 42 gives "job 42 on PU %2") or silently
// drop an insert. The check reads the message's source form (the argument
// as written, which the macro stringises anyway) and counts the inserts by
// type in an unevaluated operand: it generates no code.
//
// A message given as a message id or a variable (its source form holds no
// quote) is not checked here: its text is known only at run time.
//
// The placeholder rules are the formatter's (QResource::MessageFormatter):
// "%%" is a literal percent sign; a "%" followed by one to three digits
// names the placeholder they spell.

#include "QResource/MessageFormatter.h"

namespace KovLogCheck {

inline constexpr int kNotALiteral = -1;

// The highest placeholder named by the literal(s) in `source`, 0 when none,
// or kNotALiteral when the source form is not made only of string literals
// (with their _T/_TEXT wrappers and u/L prefixes).
constexpr int HighestPlaceholder(const char* source) {
  int highest = 0;
  bool inLiteral = false;
  bool sawLiteral = false;
  for (const char* p = source; *p != '\0'; ++p) {
    const char c = *p;
    if (!inLiteral) {
      if (c == '"') {
        inLiteral = true;
        sawLiteral = true;
        continue;
      }
      const bool wrapper = c == '_' || c == 'T' || c == 'E' || c == 'X' || c == 'u' || c == 'L' || c == '(' ||
                           c == ')' || c == ' ' || c == '\t' || c == '\n';
      if (!wrapper) return kNotALiteral;
      continue;
    }
    if (c == '\\') {  // an escape: the next character is not a quote or a placeholder sign
      if (p[1] != '\0') ++p;
      continue;
    }
    if (c == '"') {
      inLiteral = false;
      continue;
    }
    if (c != '%') continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    int number = 0, digits = 0;
    while (digits < 3 && p[1] >= '0' && p[1] <= '9') {
      number = number * 10 + (p[1] - '0');
      ++digits;
      ++p;
    }
    if (digits > 0 && number >= 1 && number <= QResource::MessageFormatter::kMaxInserts && number > highest) {
      highest = number;
    }
  }
  return sawLiteral ? highest : kNotALiteral;
}

constexpr bool InsertsMatch(const char* source, int inserts) {
  const int highest = HighestPlaceholder(source);
  return highest == kNotALiteral || highest == inserts;
}

// Counts a statement's inserts by type: each `<<` of a value adds one, the
// base manipulators add none. Declared only; used in decltype.
template <int N>
struct InsertCounter {
  static constexpr int kCount = N;
};
template <int N, class T>
InsertCounter<N + 1> operator<<(InsertCounter<N>, const T&);
template <int N>
InsertCounter<N> operator<<(InsertCounter<N>, KovFormat::DecManip);
template <int N>
InsertCounter<N> operator<<(InsertCounter<N>, KovFormat::WideHexManip);

}  // namespace KovLogCheck

// The number of inserts in `inserts` (written as "<< a << b ...").
#define KOV_LOG_INSERT_COUNT_(inserts) (decltype(::KovLogCheck::InsertCounter<0>{} inserts)::kCount)
