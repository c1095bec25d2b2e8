#pragma once
// Conversions between the 16-bit wide text used for names and log texts and
// UTF-8, the encoding the log sinks write. Pure functions, thread-safe.

#include <string>
#include <string_view>

namespace QBase {

std::string ToUtf8(std::u16string_view text);
std::string ToUtf8(std::wstring_view text);
std::u16string FromUtf8(std::string_view text);
// The 16-bit text of a platform wide literal (wchar_t is 32-bit here).
std::u16string FromWide(std::wstring_view text);

}  // namespace QBase

// Wide-text macros: both make 16-bit literals.
#ifndef _T
#define _T(x) u##x
#endif
#ifndef _TEXT
#define _TEXT(x) u##x
#endif
