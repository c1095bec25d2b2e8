#include "pu/KovServerDefPointer.h"

KovComPtr<ICZunServerDef> KovServerDefPointer::Copy() {
  QSynch::ReadEpoch::ReadSection section(mReaders);
  return KovComPtr<ICZunServerDef>(mPointer.load(std::memory_order_seq_cst));
}

ICZunServerDef* KovServerDefPointer::Exchange(ICZunServerDef* def) {
  ICZunServerDef* previous = mPointer.exchange(def, std::memory_order_seq_cst);
  // A reader that saw `previous` is inside a read section that began before
  // the exchange.
  mReaders.WaitForReaders();
  return previous;
}
