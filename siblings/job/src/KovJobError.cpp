/*
 * Collects one error's code and inserts, and hands them to the job on destruction, before Release,
 * which may delete the job. Without a job they are dropped.
 */
#include "QJob/KovJobError.h"

#include "QJob/KovJob.h"

KovJobError::KovJobError(KovJob* job, HRESULT code) : mpJob(job) {
  mRecord.code = code;
  if (mpJob) mpJob->AddRef();
}

KovJobError::~KovJobError() {
  if (!mpJob) return;
  mpJob->RecordError(std::move(mRecord));
  mpJob->Release();
}

KovJobError& KovJobError::operator<<(int32_t value) {
  mRecord.inserts.emplace_back(value);
  return *this;
}

KovJobError& KovJobError::operator<<(const std::u16string& text) {
  mRecord.inserts.emplace_back(text);
  return *this;
}
