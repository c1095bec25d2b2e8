// Operation sequences on the job table, one thread, checked against a map
// from key to job after every step: presence, the job a Find hands out and
// its reference, the item count, the limit of AddWithinLimit, Reset. A small
// table (1 to 16 buckets) and a small key range make chains long and shared.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <map>

#include "FuzzSupport.h"
#include "QJob/KovJob.h"
#include "frame/KovResultCodes.h"
#include "jobs/KovHashTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KovFuzz::QuietModule();

  FuzzedDataProvider in(data, size);
  const int64_t liveBefore = KovJob::GetLiveCount();
  {
    const uint32_t bits = in.ConsumeIntegralInRange<uint32_t>(0, 4);
    KovHashTable table(in.ConsumeIntegral<uint32_t>(), bits, QSynch::AtomicLong(1));
    std::map<int32_t, KovJob*> model;  // the model's own reference on each job
    auto drop = [&](std::map<int32_t, KovJob*>::iterator it) {
      it->second->Release();
      model.erase(it);
    };
    while (in.remaining_bytes() > 0) {
      const int op = in.ConsumeIntegralInRange<int>(0, 4);
      const int32_t key = in.ConsumeIntegralInRange<int32_t>(-20, 20);
      const auto it = model.find(key);
      switch (op) {
        case 0:
        case 1: {  // Add, AddWithinLimit
          KovJob* job = KovJob::Create(key, KovJobPlan{});  // the model's reference
          bool added;
          if (op == 0) {
            added = table.Add(job, QSynch::AtomicLong(key));
            KOV_FUZZ_CHECK(added == (it == model.end()));
          } else {
            const int32_t limit = in.ConsumeIntegralInRange<int32_t>(-1, 12);
            const KovHashTable::AddOutcome r = table.AddWithinLimit(job, QSynch::AtomicLong(key), limit);
            // The place in the count is reserved before the key is looked
            // up, so a full table answers "limit" even for a present key.
            const bool full = limit >= 0 && static_cast<int32_t>(model.size()) >= limit;
            const KovHashTable::AddOutcome want = full                  ? KovHashTable::AddOutcome::kLimitReached
                                                  : it != model.end() ? KovHashTable::AddOutcome::kKeyPresent
                                                                      : KovHashTable::AddOutcome::kAdded;
            KOV_FUZZ_CHECK(r == want);
            added = r == KovHashTable::AddOutcome::kAdded;
          }
          if (added) {
            model[key] = job;
          } else {
            job->Release();  // refused: nobody keeps it
          }
          break;
        }
        case 2: {  // Find
          KovJob* found = table.Find(QSynch::AtomicLong(key));
          if (it == model.end()) {
            KOV_FUZZ_CHECK(found == nullptr);
          } else {
            KOV_FUZZ_CHECK(found == it->second && found->GetRefCount() == 3);  // table's, model's, Find's
            found->Release();
          }
          break;
        }
        case 3: {  // Remove
          const HRESULT r = table.Remove(QSynch::AtomicLong(key));
          KOV_FUZZ_CHECK(r == (it == model.end() ? S_FALSE : S_OK));
          if (it != model.end()) {
            KOV_FUZZ_CHECK(it->second->GetRefCount() == 1);  // only the model's is left
            drop(it);
          }
          break;
        }
        default:  // Reset, now and then
          if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
            KOV_FUZZ_CHECK(table.Reset());
            while (!model.empty()) drop(model.begin());
          }
          break;
      }
      KOV_FUZZ_CHECK(table.GetItemCount() == static_cast<int32_t>(model.size()));
    }
    while (!model.empty()) drop(model.begin());
  }
  KOV_FUZZ_CHECK(KovJob::GetLiveCount() == liveBefore);  // every job freed
  return 0;
}
