// Lock annotations for clang's thread-safety analysis (-Wthread-safety).
//
// Owns: the macros only. Under clang they become the analysis attributes, so
// that a call without the lock its callee REQUIRES, or a touch of a field
// GUARDED_BY a lock not held, is a compile-time warning (an error in the
// sanitizer step's annotation build); elsewhere they expand to nothing.
//
// Thread safety: not applicable (macros).
#pragma once

#if defined(__clang__)
#define QUARNEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARNEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUARNEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUARNEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUARNEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUARNEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUARNEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUARNEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) REQUIRES(__VA_ARGS__)
#define SHARED_LOCKS_REQUIRED(...) REQUIRES_SHARED(__VA_ARGS__)
#define ACQUIRE(...) QUARNEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUARNEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUARNEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUARNEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUARNEL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUARNEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QUARNEL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUARNEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QUARNEL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUARNEL_THREAD_ANNOTATION(no_thread_safety_analysis)
