#pragma once
// ReaderThread: the number of the calling thread among the threads that have
// asked for one (0, 1, 2, ... in the order they first asked), by which the
// read-mostly locks and read epochs spread their readers over slots of
// their own. Reading it is one load from the thread's static TLS block: the
// readers of those locks ask on every lock.
//
// Thread safety: each thread reads and sets only its own number.

#include <cstdint>

namespace QSynch {
namespace detail {

// The calling thread's number plus one; 0 until it has one. Plain data
// (__thread), so that reading it needs no initialisation check.
#if defined(__GNUC__)
extern __thread uint32_t tReaderThread __attribute__((tls_model("initial-exec")));
#else
extern thread_local uint32_t tReaderThread;
#endif

// Gives the calling thread its number (the first time only).
uint32_t AssignReaderThreadNumber();

}  // namespace detail

inline uint32_t ReaderThreadNumber() {
  const uint32_t number = detail::tReaderThread;
  return number != 0 ? number - 1 : detail::AssignReaderThreadNumber();
}

}  // namespace QSynch
