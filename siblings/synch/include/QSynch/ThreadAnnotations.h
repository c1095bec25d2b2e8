#pragma once
// Clang thread-safety attributes. With Clang and -Wthread-safety (the
// thread-safety build preset makes its findings errors) the annotations are
// checked; with other compilers they expand to nothing.
//
// Conventions: a member that a lock guards carries KOV_GUARDED_BY (a lock
// held through a pointer is named as *mpLock); a helper called with the lock
// already held has the suffix NoLock and carries KOV_REQUIRES; an operation
// that takes a non-re-entrant lock itself, or calls out where the lock must
// not be held, carries KOV_EXCLUDES where its contract says so.

#if defined(__clang__)
#define KOV_TSA(x) __attribute__((x))
#else
#define KOV_TSA(x)
#endif

#define KOV_CAPABILITY(x) KOV_TSA(capability(x))
#define KOV_SCOPED_CAPABILITY KOV_TSA(scoped_lockable)
#define KOV_GUARDED_BY(x) KOV_TSA(guarded_by(x))
#define KOV_PT_GUARDED_BY(x) KOV_TSA(pt_guarded_by(x))
#define KOV_REQUIRES(...) KOV_TSA(requires_capability(__VA_ARGS__))
#define KOV_REQUIRES_SHARED(...) KOV_TSA(requires_shared_capability(__VA_ARGS__))
#define KOV_ACQUIRE(...) KOV_TSA(acquire_capability(__VA_ARGS__))
#define KOV_ACQUIRE_SHARED(...) KOV_TSA(acquire_shared_capability(__VA_ARGS__))
#define KOV_RELEASE(...) KOV_TSA(release_capability(__VA_ARGS__))
#define KOV_RELEASE_SHARED(...) KOV_TSA(release_shared_capability(__VA_ARGS__))
#define KOV_TRY_ACQUIRE(...) KOV_TSA(try_acquire_capability(__VA_ARGS__))
#define KOV_EXCLUDES(...) KOV_TSA(locks_excluded(__VA_ARGS__))
// On a lock's AssertHeld: from the call on, the analysis takes the lock as
// held, where it cannot follow the holding itself (a call-back run under the
// lock, a lock reached through a pointer it cannot tell apart from others).
#define KOV_ASSERT_CAPABILITY(x) KOV_TSA(assert_capability(x))
#define KOV_ASSERT_SHARED_CAPABILITY(x) KOV_TSA(assert_shared_capability(x))
// On an accessor that hands out a lock: the analysis takes the result for
// the named lock.
#define KOV_RETURN_CAPABILITY(x) KOV_TSA(lock_returned(x))
#define KOV_NO_THREAD_SAFETY_ANALYSIS KOV_TSA(no_thread_safety_analysis)
