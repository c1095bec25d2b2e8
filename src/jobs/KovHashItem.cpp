#include "jobs/KovHashItem.h"

#include <exception>
#include <utility>

#include "KovJob.h"
#include "frame/KovLog.h"

KovHashItem::KovHashItem(KovJob* job, KovHashItem* next, const QSynch::AtomicLong& key)
    : mpJob(job), mpNext(next), mKey(key) {
  if (mpJob) mpJob->AddRef();
}

KovHashItem::~KovHashItem() {
  if (KovJob* job = std::exchange(mpJob, nullptr)) job->Release();
}

void KovHashItem::ReleaseJob() {
  if (KovJob* job = std::exchange(mpJob, nullptr)) job->Release();
}

std::unique_ptr<KovHashItem> KovHashItem::UnlinkFromList(KovHashItem*& head, int32_t key) {
  KovHashItem** link = &head;
  for (KovHashItem* item = head; item != nullptr; link = &item->mpNext, item = item->mpNext) {
    if (item->mKey.Get() == key) {
      *link = item->mpNext;
      item->mpNext = nullptr;
      return std::unique_ptr<KovHashItem>(item);
    }
  }
  return nullptr;
}

bool KovHashItem::FreeList(KovHashItem* head) {
  const void* const formerHead = head;
  std::exception_ptr firstFailure;
  while (head != nullptr) {
    std::unique_ptr<KovHashItem> item(head);
    head = item->mpNext;
    try {
      item->ReleaseJob();
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  KOV_LOG_MESSAGE(JobTraceRouter, _T("KovHashItem::FreeList: Deleting all items in bucket:%1."), << formerHead);
  if (firstFailure) std::rethrow_exception(firstFailure);
  return true;
}
