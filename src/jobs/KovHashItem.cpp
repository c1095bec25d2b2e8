/*
 * Pairs each element's AddRef with one Release, and unlinks elements by rewriting whichever
 * pointer leads to them.
 */
#include "jobs/KovHashItem.h"

#include <utility>

#include "QJob/KovJob.h"
#include "frame/KovLog.h"

KovHashItem::KovHashItem(KovJob* job, KovHashItem* next, const QSynch::AtomicLong& key)
    : mpJob(job), mpNext(next), mKey(key) {
  if (mpJob) mpJob->AddRef();
}

KovHashItem::~KovHashItem() {
  if (KovJob* job = std::exchange(mpJob, nullptr)) job->Release();
}

void KovHashItem::ReleaseJob() {
  // The member is null before Release runs, so if that throws, the destructor does not release
  // again.
  if (KovJob* job = std::exchange(mpJob, nullptr)) job->Release();
}

KovHashItem* KovHashItem::UnlinkFromList(KovHashItem*& head, int32_t key) {
  // In a chain A, B, removing A rewrites head, while removing B rewrites A's mpNext.
  KovHashItem** link = &head;
  for (KovHashItem* item = head; item != nullptr; link = &item->mpNext, item = item->mpNext) {
    if (item->mKey.Get() == key) {
      *link = item->mpNext;
      item->mpNext = nullptr;
      return item;
    }
  }
  return nullptr;
}

void KovHashItem::LogFreeList(const void* formerHead) {
  KOV_LOG_MESSAGE(JobTraceRouter, _T("KovHashItem::FreeList: Deleting all items in bucket:%1."), << formerHead);
}
