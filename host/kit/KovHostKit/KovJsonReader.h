#pragma once
// KovJsonReader: reads the text of a configuration document into a JSON
// value, refusing what its readers could not use safely.
//
// Besides malformed text (including ill-formed UTF-8 and raw NUL bytes),
// two kinds of well-formed text are refused:
//   - a number beyond the range of a double (1E400): it has no value to
//     read, and the parsing library would otherwise throw it out of any
//     caller that does not expect it;
//   - nesting deeper than kMaxDepth arrays and objects: copying, printing
//     and destroying a value recurse once per level, so a document nested
//     100,000 levels deep would exhaust the thread's stack.
// kMaxDepth is 64: the deepest valid configuration needs 4 levels (document,
// processingUnits, a unit, its queue), so 64 leaves room for any growth of
// the format, and 64 frames of recursion fit easily in the smallest thread
// stack, sanitizers included.
//
// A refusal names the place with the members and indexes that lead to it,
// in the form the configuration readers use ("processingUnits[1].queue.
// minThreads", "document" for the whole text), for example
// "numericSettings.0: the number 1E400 is beyond the range of a double".
//
// Thread safety: stateless; any thread may call it.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

class KovJsonReader {
 public:
  static constexpr size_t kMaxDepth = 64;

  // True with `value` holding the document. False with `error` naming the
  // place and the fault; `value` is then left null.
  [[nodiscard]] static bool Parse(std::string_view text, nlohmann::json& value, std::string& error);
};
