#pragma once

// Clang's thread-safety analysis (-Wthread-safety): a field names the mutex that guards it, a
// function the mutexes it needs held or must not hold, and the compiler checks every access.
//
//     mutable platform::Mutex mutex_;
//     int count_ GUARDED_BY(mutex_) = 0;
//     void bumpLocked() REQUIRES(mutex_);
//
// `platform::Mutex` is a std::mutex the analysis knows; `std::lock_guard` and `std::unique_lock`
// of it are annotated too, so the usual `std::lock_guard lock(mutex_);` is checked as written.
// Under other compilers the macros expand to nothing and Mutex behaves as std::mutex.
// A condition variable over a Mutex is a `platform::ConditionVariable` waited on with a
// `std::unique_lock<platform::Mutex>`; a predicate that reads guarded fields is marked as run
// with the lock held:
//
//     changed_.wait_for(lock, timeout, [&]() REQUIRES(mutex_) { return count_ >= wanted; });
//
// The check runs as `./run test --thread-safety` (clang, the library sources, syntax only).

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define PELORIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELORIX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PELORIX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PELORIX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PELORIX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PELORIX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PELORIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PELORIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PELORIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PELORIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) PELORIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PELORIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PELORIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PELORIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PELORIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) PELORIX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) PELORIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PELORIX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) PELORIX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PELORIX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

// A std::mutex known to the analysis.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// A std::shared_mutex known to the analysis: readers hold it shared (std::shared_lock), a writer
// alone (std::unique_lock). A field GUARDED_BY it is read under either and written only alone.
class CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Waits with any lock type, so with std::unique_lock<Mutex> (the lock is released while waiting
// and held again when the wait returns, as with std::condition_variable).
using ConditionVariable = std::condition_variable_any;

}  // namespace platform

// The standard guards over platform::Mutex and platform::SharedMutex, annotated as scoped
// capabilities. (Specialising a standard class template for a type of the program is allowed; these
// keep the standard interface, the shared mutex's guards only the part in use: lock for the scope.)
template <>
class SCOPED_CAPABILITY std::lock_guard<platform::Mutex> {
public:
    using mutex_type = platform::Mutex;
    explicit lock_guard(platform::Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    lock_guard(platform::Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
    ~lock_guard() RELEASE() { mutex_.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    platform::Mutex& mutex_;
};

template <>
class SCOPED_CAPABILITY std::unique_lock<platform::Mutex> {
public:
    using mutex_type = platform::Mutex;
    explicit unique_lock(platform::Mutex& mutex) ACQUIRE(mutex) : mutex_(&mutex), owns_(true) { mutex.lock(); }
    unique_lock(platform::Mutex& mutex, std::defer_lock_t) EXCLUDES(mutex) : mutex_(&mutex), owns_(false) {}
    unique_lock(platform::Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(&mutex), owns_(true) {}
    ~unique_lock() RELEASE() {
        if (owns_) mutex_->unlock();
    }
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;

    void lock() ACQUIRE() {
        mutex_->lock();
        owns_ = true;
    }
    void unlock() RELEASE() {
        mutex_->unlock();
        owns_ = false;
    }
    bool owns_lock() const { return owns_; }
    explicit operator bool() const { return owns_; }
    platform::Mutex* mutex() const { return mutex_; }

private:
    platform::Mutex* mutex_;
    bool owns_;
};

template <>
class SCOPED_CAPABILITY std::unique_lock<platform::SharedMutex> {
public:
    using mutex_type = platform::SharedMutex;
    explicit unique_lock(platform::SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    unique_lock(platform::SharedMutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
    ~unique_lock() RELEASE() { mutex_.unlock(); }
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;

private:
    platform::SharedMutex& mutex_;
};

template <>
class SCOPED_CAPABILITY std::shared_lock<platform::SharedMutex> {
public:
    using mutex_type = platform::SharedMutex;
    explicit shared_lock(platform::SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    shared_lock(platform::SharedMutex& mutex, std::adopt_lock_t) REQUIRES_SHARED(mutex) : mutex_(mutex) {}
    ~shared_lock() RELEASE() { mutex_.unlock_shared(); }
    shared_lock(const shared_lock&) = delete;
    shared_lock& operator=(const shared_lock&) = delete;

private:
    platform::SharedMutex& mutex_;
};
