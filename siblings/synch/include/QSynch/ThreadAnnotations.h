#pragma once
// Clang thread-safety attributes. With Clang and -Wthread-safety the
// annotations are checked; with other compilers they expand to nothing.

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
#define KOV_EXCLUDES(...) KOV_TSA(locks_excluded(__VA_ARGS__))
#define KOV_NO_THREAD_SAFETY_ANALYSIS KOV_TSA(no_thread_safety_analysis)
