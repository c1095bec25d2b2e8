#pragma once
// The escaped form in which the file and console sinks write a record's
// text and context (see RenderLine), so that every record is exactly one
// line and no text that came from outside (a user name, an error text, a
// name from the server definition) can start a record of its own or send
// control sequences to a terminal.
//
// The form, byte by byte:
//   backslash (0x5C)           \\      (doubled, so that the form can be read back)
//   line feed (0x0A)           \n
//   carriage return (0x0D)     \r
//   tab (0x09)                 \t
//   every other byte 0x00-0x1F \xHH    two lower-case hexadecimal digits (ESC is \x1b)
//   delete (0x7F)              \x7f
// Every other byte is kept as it is: printable ASCII, and the bytes of
// non-ASCII UTF-8 text (which are all 0x80 or above). The form is reversible:
// UnescapeControls(EscapeControls(t)) == t for every byte string t.
//
// A text without any byte to escape (the usual record) costs one scan,
// sixteen or eight bytes at a time, and is appended in one piece.
//
// Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace QLog {

// Appends `text` to `out` in the escaped form.
void AppendEscaped(std::string& out, std::string_view text);

// `text` in the escaped form.
std::string EscapeControls(std::string_view text);

// The text whose escaped form is `escaped`. A backslash that does not begin
// one of the forms above is kept as written.
std::string UnescapeControls(std::string_view escaped);

}  // namespace QLog
