// Annotations for Clang's thread-safety analysis (-Wthread-safety, on in the Clang check of every
// area). They say which lock guards a member and which locks a function takes, needs or gives
// back; Clang then proves at compile time that a guarded member is touched only with its lock
// held. Under GCC they expand to nothing.
//
// The standard library's std::mutex carries no annotations: a lock the analysis should see is a
// kestro::ThreadMutex held through a kestro::ThreadLock (base/core/thread_mutex.h).
#pragma once

#if defined(__clang__)
#define KESTRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRO_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (capabilities), named `x` in the diagnostics.
#define KESTRO_CAPABILITY(x) KESTRO_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock from its construction to its destruction.
#define KESTRO_SCOPED_CAPABILITY KESTRO_THREAD_ANNOTATION(scoped_lockable)
// On a member: read or written only with lock `x` held.
#define KESTRO_GUARDED_BY(x) KESTRO_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points at is read or written only with lock `x` held.
#define KESTRO_PT_GUARDED_BY(x) KESTRO_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: its caller holds the locks named (exclusively).
#define KESTRO_REQUIRES(...) KESTRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: its caller does not hold the locks named (the function takes them itself).
#define KESTRO_EXCLUDES(...) KESTRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes the locks named (the object itself when none is named) and returns
// holding them.
#define KESTRO_ACQUIRE(...) KESTRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: it takes the locks named for reading (shared with other readers) and returns
// holding them.
#define KESTRO_ACQUIRE_SHARED(...) KESTRO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: it gives back the locks named, held for reading.
#define KESTRO_RELEASE_SHARED(...) KESTRO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns `result` (true or false).
#define KESTRO_TRY_ACQUIRE(...) KESTRO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it gives back the locks named (the object itself when none is named).
#define KESTRO_RELEASE(...) KESTRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: returns the lock named, so that callers may name it.
#define KESTRO_RETURN_CAPABILITY(x) KESTRO_THREAD_ANNOTATION(lock_returned(x))
// On a function: the analysis does not look inside it. For the few places that hand a held lock
// to code the analysis cannot follow; each says why.
#define KESTRO_NO_THREAD_SAFETY_ANALYSIS KESTRO_THREAD_ANNOTATION(no_thread_safety_analysis)
