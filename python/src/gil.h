// Releasing the interpreter lock around engine work, so that other Python threads (each with its
// own Index, every object being bound to its thread) run while this one searches or indexes.
// Nothing between release and reacquire may touch a Python object, except inside a
// ReleasedGil::Held scope, which takes the lock back for a moment.
#pragma once

#include <Python.h>

#include <utility>

namespace kesa::py {

class ReleasedGil {
 public:
  ReleasedGil() : state_(PyEval_SaveThread()) {}
  ~ReleasedGil() { PyEval_RestoreThread(state_); }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

  // Holds the lock again for its scope, then releases it once more.
  class Held {
   public:
    explicit Held(ReleasedGil& released) : released_(released) {
      PyEval_RestoreThread(released_.state_);
    }
    ~Held() { released_.state_ = PyEval_SaveThread(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    ReleasedGil& released_;
  };

 private:
  PyThreadState* state_;
};

// Runs `work` (engine calls only) with the lock released and returns its result.
template <typename Work>
auto without_gil(Work&& work) {
  ReleasedGil released;
  return std::forward<Work>(work)();
}

}  // namespace kesa::py
