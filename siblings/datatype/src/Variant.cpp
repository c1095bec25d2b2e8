/*
 * Reads a Variant as a number or text by probing with get_if, so a different alternative yields a
 * default instead of an exception.
 */
#include "QDataType/Variant.h"

#include <limits>

namespace QDataType {

int32_t Variant::ToInt() const {
  if (const auto* i = std::get_if<int32_t>(&mValue)) return *i;
  const auto* t = std::get_if<std::u16string>(&mValue);
  if (!t) return 0;
  size_t pos = 0;
  while (pos < t->size() && ((*t)[pos] == u' ' || (*t)[pos] == u'\t')) ++pos;
  bool negative = false;
  if (pos < t->size() && ((*t)[pos] == u'-' || (*t)[pos] == u'+')) negative = (*t)[pos++] == u'-';
  int64_t value = 0;
  for (; pos < t->size() && (*t)[pos] >= u'0' && (*t)[pos] <= u'9'; ++pos) {
    value = value * 10 + ((*t)[pos] - u'0');
    // Checking after each digit keeps value far below the 64-bit limit. The text -2147483648 also
    // leaves here, with the correct minimum.
    if (value > std::numeric_limits<int32_t>::max()) return negative ? std::numeric_limits<int32_t>::min()
                                                                     : std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(negative ? -value : value);
}

const std::u16string& Variant::GetText() const {
  // Static, so the returned reference stays valid after the call.
  static const std::u16string kEmpty;
  const auto* t = std::get_if<std::u16string>(&mValue);
  return t ? *t : kEmpty;
}

}  // namespace QDataType
