#pragma once
// KovJobError: a builder of one error record of a job. Inserts are appended
// in order; the error is recorded on the job when the last reference to the
// builder goes (KovJob::GetJobErrorBuilder hands out a shared pointer).
//
// Thread safety: a builder belongs to the thread that asked for it.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "QCom/Com.h"

class KovJob;

struct KovJobErrorRecord {
  HRESULT code = 0;
  std::vector<std::variant<int32_t, std::u16string>> inserts;
};

class KovJobError {
 public:
  // `job` gets a reference for the builder's lifetime.
  KovJobError(KovJob* job, HRESULT code);
  ~KovJobError();  // records the error on the job
  KovJobError(const KovJobError&) = delete;
  KovJobError& operator=(const KovJobError&) = delete;

  KovJobError& operator<<(int32_t value);
  KovJobError& operator<<(const std::u16string& text);

 private:
  KovJob* mpJob;
  KovJobErrorRecord mRecord;
};
