#pragma once
// ReadEpoch: lets many threads read state that a writer replaces now and
// then (a pointer to a shared object) without a lock, and lets the writer
// wait until no reader can still see the state it replaced, so that it may
// free it. A reader brackets its use of the state with Enter and Exit (or a
// ReadSection); a writer first publishes the new state and then calls
// WaitForReaders, which returns once every read section that might have
// seen the old state has ended. Read sections that begin after the writer
// published its state do not hold it up.
//
// How: readers count themselves in one of two counters of their thread's
// slot (threads spread over kSlots cache lines), the one of the current
// epoch; the writer moves the epoch on and waits for the previous epoch's
// counters to empty. A reader that counted itself in an epoch that has
// meanwhile ended counts itself again in the new one, so no reader of the
// old state is missed.
//
// Thread safety: any thread may read and write. Writers are serialised by
// an inner mutex. A read section must end on the thread that began it and
// must not wait for a writer of the same ReadEpoch (the writer would wait
// for it in turn). Read sections may nest.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "QSynch/ReaderThread.h"

namespace QSynch {

class ReadEpoch {
 public:
  static constexpr int kSlots = 64;

  ReadEpoch();
  ~ReadEpoch();
  ReadEpoch(const ReadEpoch&) = delete;
  ReadEpoch& operator=(const ReadEpoch&) = delete;

  // Begins a read section; the token is given back to Exit.
  uint32_t Enter() {
    const uint32_t slot = ReaderThreadNumber() % kSlots;
    const uint32_t epoch = mEpoch.load(std::memory_order_seq_cst) & 1u;
    mpSlots[slot].readers[epoch].fetch_add(1, std::memory_order_seq_cst);
    // Counted in an epoch that is still current: a writer that moves it on
    // from here waits for this reader.
    if ((mEpoch.load(std::memory_order_seq_cst) & 1u) == epoch) return slot << 1 | epoch;
    return EnterAfterEpochMoved(slot, epoch);
  }
  void Exit(uint32_t token) {
    mpSlots[token >> 1].readers[token & 1u].fetch_sub(1, std::memory_order_seq_cst);
    if (mWriterWaiting.load(std::memory_order_seq_cst)) TellWriter();
  }
  // Returns once every read section that began before the call has ended.
  void WaitForReaders();

  class ReadSection {
   public:
    explicit ReadSection(ReadEpoch& epoch) : mEpoch(epoch), mToken(epoch.Enter()) {}
    ~ReadSection() { mEpoch.Exit(mToken); }
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;

   private:
    ReadEpoch& mEpoch;
    const uint32_t mToken;
  };

 private:
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers[2] = {0, 0};  // by epoch parity
  };

  // The epoch moved while the reader counted itself in the old one: the
  // writer may have looked at that counter already; count in the new one.
  uint32_t EnterAfterEpochMoved(uint32_t slot, uint32_t epoch);
  void TellWriter();

  std::unique_ptr<Slot[]> mpSlots;
  alignas(64) std::atomic<uint32_t> mEpoch{0};
  std::atomic<bool> mWriterWaiting{false};
  std::atomic<uint32_t> mReadersLeft{0};  // moved by readers leaving while a writer waits
  std::mutex mWriterMutex;
};

}  // namespace QSynch
