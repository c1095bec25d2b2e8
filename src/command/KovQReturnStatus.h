#pragma once
// KovQReturnStatus: the result values of the command queue's operations
// (KovSubQ / KovBasicQ). The operations return them as int.

enum KovQReturnStatus : int {
  KovQ_Success = 0,    // done; for GetNext, a command was handed out
  KovQ_NullItem = -1,  // a null command was given
  KovQ_Empty = -2,     // GetNext handed nothing out within its wait
  KovQ_Full = -3,      // Enqueue found the queue at its maximum size
  KovQ_NotFound = -4,  // the command is not where the operation looks, or no
                       // waiting count came within the wait
};
