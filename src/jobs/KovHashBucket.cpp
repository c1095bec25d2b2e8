#include "jobs/KovHashBucket.h"

KovHashBucket::KovHashBucket() : mpLock(QSynch::CreateCriticalSection(QSynch::LockCategory(kLockCategory))) {}
