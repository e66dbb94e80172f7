// Thread binding and exclusive use of the module's objects.
//
// ThreadBinding remembers the thread that created an object; calls from any other thread are
// refused, and an object destroyed on another thread leaks its contents instead of releasing them
// there. BorrowFlag counts shared users or marks one exclusive user; a BorrowGuard holds one use
// for a scope and gives it back on every path. Both are plain state touched only with the
// interpreter lock held, so they need no atomics.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace kesa::py {

// A number unique to the calling thread for the life of the process. Unlike OS thread ids it is
// never reused, so an object bound to a finished thread cannot pass for a new thread's.
inline uint64_t current_thread_serial() {
  static std::atomic<uint64_t> next_serial{1};
  thread_local const uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  return serial;
}

class ThreadBinding {
 public:
  ThreadBinding() : owner_(current_thread_serial()) {}

  bool on_owner_thread() const { return current_thread_serial() == owner_; }

  // Returns true on the owner thread; otherwise sets RuntimeError
  // "<type_name> is unsendable, but sent to another thread" and returns false.
  bool check(const char* type_name) const {
    if (on_owner_thread()) return true;
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but sent to another thread", type_name);
    return false;
  }

  // For tp_dealloc: returns true on the owner thread. Otherwise reports an unraisable
  // RuntimeError "<type_name> is unsendable, but is being dropped on another thread" (keeping any
  // exception already being raised) and returns false: the caller must then leak the contents.
  bool check_drop(const char* type_name) const {
    if (on_owner_thread()) return true;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread",
                 type_name);
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
    return false;
  }

 private:
  uint64_t owner_;
};

class BorrowFlag {
 public:
  bool try_exclusive() {
    if (state_ != 0) return false;
    state_ = kExclusive;
    return true;
  }
  bool try_shared() {
    if (state_ == kExclusive) return false;
    ++state_;
    return true;
  }
  void release() {
    if (state_ == kExclusive) {
      state_ = 0;
    } else if (state_ > 0) {
      --state_;
    }
  }

 private:
  static constexpr int64_t kExclusive = -1;
  int64_t state_ = 0;  // 0: free, -1: exclusive, n > 0: n shared users
};

class BorrowGuard {
 public:
  enum class Mode { kExclusive, kShared };

  // Takes a use of `flag`, or sets RuntimeError "Already borrowed" and returns nullopt.
  static std::optional<BorrowGuard> acquire(BorrowFlag& flag, Mode mode) {
    const bool taken = mode == Mode::kExclusive ? flag.try_exclusive() : flag.try_shared();
    if (!taken) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return std::nullopt;
    }
    return BorrowGuard(flag);
  }

  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  BorrowGuard(BorrowGuard&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
  BorrowGuard& operator=(BorrowGuard&&) = delete;
  ~BorrowGuard() {
    if (flag_ != nullptr) flag_->release();
  }

 private:
  explicit BorrowGuard(BorrowFlag& flag) : flag_(&flag) {}

  BorrowFlag* flag_;
};

}  // namespace kesa::py
