// The process-wide worker pool that runs per-segment search work: a oneTBB task arena created
// lazily on first use with one thread per available CPU, unless set_num_threads fixed its size
// before. Thread-safe.
#pragma once

#include <cstddef>

#include <tbb/task_arena.h>

#include "kesa/core/result.h"


namespace kesa {

// Fixes the pool to `num_threads` workers (0 means one per available CPU). Succeeds once per
// process and only before the pool was first used; later calls fail with InvalidQuery
// "failed to set thread pool: {}".
Result<void> set_num_threads(size_t num_threads);

// The pool, created on first call.
tbb::task_arena& worker_pool();

// Number of threads the pool runs work on (creates the pool).
size_t worker_pool_size();

}  // namespace kesa
