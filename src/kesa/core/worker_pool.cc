/*
 * Keeps one process-wide oneTBB task arena behind a mutex: set_num_threads creates it with a
 * chosen size only while none exists, and worker_pool creates it with the default size on its
 * first call, so whichever runs first fixes the size for the process.
 */
#include "kesa/core/worker_pool.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <tbb/task_arena.h>

namespace kesa {

namespace {

std::mutex pool_mutex;
std::unique_ptr<tbb::task_arena> pool;
bool configured = false;

size_t default_thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency gives 0 when the count is unknown; one thread serves then.
  return n == 0 ? 1 : n;
}

}  // namespace

Result<void> set_num_threads(size_t num_threads) {
  std::lock_guard lock(pool_mutex);
  if (configured || pool) {
    return Error::invalid_query(
        "failed to set thread pool: The global thread pool has already been initialized.");
  }
  const size_t count = num_threads == 0 ? default_thread_count() : num_threads;
  // The arena's concurrency is an int; a request beyond that cannot be honoured.
  if (count > 1u << 20) {
    return Error::invalid_query("failed to set thread pool: too many threads requested: " +
                                std::to_string(count));
  }
  pool = std::make_unique<tbb::task_arena>(static_cast<int>(count));
  configured = true;
  return {};
}

tbb::task_arena& worker_pool() {
  std::lock_guard lock(pool_mutex);
  if (!pool) {
    pool = std::make_unique<tbb::task_arena>(static_cast<int>(default_thread_count()));
    configured = true;
  }
  return *pool;
}

size_t worker_pool_size() { return static_cast<size_t>(worker_pool().max_concurrency()); }

}  // namespace kesa
