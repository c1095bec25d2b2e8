#pragma once
// KovServerDefLoader: builds a KovMemServerDef from a JSON document.
//
// The document is an object; every member is optional, unknown members are
// refused (a misspelt name would otherwise be silently ignored):
//
//   {
//     "processingUnits": [                    // in order; names unique
//       { "name": "PU1",                      // non-empty text, required
//         "tasks": ["TaskA", "TaskB"],         // job-task names, required
//         "queue": { "name": "Q",              // optional object; all its
//                    "minThreads": 2,          // members optional; counts
//                    "maxThreads": 8,          // are integers >= 0 with
//                    "threads": 4 } }          // min <= threads <= max
//     ],
//     "numericSettings": { "0": 50000, "23": 1 },   // setting id -> integer
//     "projects": [ { "id": 7, "settings": { "56": 3 } } ],  // ids unique
//     "dbRoles": [ { "id": 1,
//                    "guid": "{01234567-89AB-CDEF-0123-456789ABCDEF}",
//                    "queue": { ... } } ],    // queue as above, optional
//     "routers": ["Kernel/Error", "Kernel/Info"]    // component/level
//   }
//
// Integers must be whole numbers within the 32-bit signed range; setting
// ids are written as decimal text keys. The text is read by KovJsonReader,
// which also refuses, anywhere in the document, numbers beyond the range of
// a double and nesting deeper than 64 levels. A document that breaks any of
// these rules is refused with E_INVALIDARG and a message naming the place,
// e.g. "processingUnits[1].queue.minThreads: must not be negative (got -2)".
//
// Thread safety: stateless; any thread may call it.

#include <string>
#include <string_view>

#include "KovHostKit/KovMemServerDef.h"

class KovServerDefLoader {
 public:
  // S_OK with *ppDef holding one reference for the caller; E_INVALIDARG with
  // *pError describing the fault (and *ppDef null) for a document that
  // cannot be used; E_POINTER for a null ppDef. pError may be null.
  [[nodiscard]] static HRESULT FromJson(std::string_view text, KovMemServerDef** ppDef, std::string* pError);
  // As FromJson on the file's content; E_FAIL with a message when the file
  // cannot be read.
  [[nodiscard]] static HRESULT FromFile(const std::string& path, KovMemServerDef** ppDef, std::string* pError);
  // Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (either case).
  static bool ParseGuid(std::string_view text, GUID* pGuid);
};
