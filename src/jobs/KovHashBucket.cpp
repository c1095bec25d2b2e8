#include "jobs/KovHashBucket.h"

KovHashBucket::KovHashBucket() : mLock(QSynch::LockCategory(kLockCategory)) {}
