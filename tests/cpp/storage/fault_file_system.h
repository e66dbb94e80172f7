// In-memory FileSystem for fault tests. Every file keeps the bytes a power loss would leave
// (what was flushed) apart from the writes made since, so a test can build the disk images a
// crash could produce: only flushed data, flushed data plus any subset of the unflushed writes,
// or with the last write torn. Any operation can be made to fail: EIO, ENOSPC after a partial
// write, a short write (which the caller must retry) or a write that makes no progress; or every
// operation from some point on, which is how a power loss looks to the running program.
// Not thread-safe. Files live as long as the FaultFileSystem; open File handles refer to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/storage/file_system.h"

namespace kesa::testing {

enum class Fault { kEio, kEnospc, kShortWrite, kNoProgress };

class FaultFileSystem final : public FileSystem {
 public:
  // What a power loss left on disk for one path: absent, or the file's bytes.
  using Image = std::optional<Bytes>;

  Result<std::unique_ptr<File>> create_exclusive(const std::string& path) override;
  Result<std::unique_ptr<File>> open_read_write(const std::string& path) override;
  Result<std::unique_ptr<File>> open_read_only(const std::string& path) override;
  Result<void> sync_parent_directory(const std::string& path) override;
  Result<void> remove_file(const std::string& path) override;
  // Locks are kept per path in memory; taking one counts as an operation.
  Result<std::unique_ptr<FileLock>> lock_exclusive(const std::string& path) override;
  bool is_locked(const std::string& path) const { return locked_.contains(path); }

  // Operations counted so far: opens, creates, reads, writes, flushes, directory flushes.
  uint64_t operation_count() const { return operations_; }
  // The operation with number `n` (counted from the start) fails with `fault`.
  void fail_operation(uint64_t n, Fault fault) { failures_[n] = fault; }
  // Every operation numbered `n` or later fails with EIO: the machine has lost power.
  void power_off_at(uint64_t n) { power_off_at_ = n; }
  // Whether the last injected failure hit a flush.
  bool last_failure_was_sync() const { return last_failure_was_sync_; }

  // The file as the running program sees it (nullopt when absent).
  Image contents(const std::string& path) const;
  // Replaces a file as flushed, creating it if needed; unflushed writes are dropped.
  void set_contents(const std::string& path, Bytes bytes);

  // Disk images a power loss now could leave for `path`: flushed data only; flushed data plus
  // `random_subsets` random subsets of the unflushed writes (applied in their order); and every
  // unflushed write with the last one torn at a random length.
  std::vector<Image> crash_images(const std::string& path, std::mt19937_64& rng,
                                  int random_subsets = 4) const;

  // A write of `data` at `offset`, or with `truncate` a cut of the file to `offset` bytes.
  struct Write {
    uint64_t offset;
    Bytes data;
    bool truncate = false;
  };
  struct FileState {
    Bytes durable;               // contents as of the last flush
    Bytes current;               // contents the program sees
    std::vector<Write> pending;  // writes since the last flush, in order
    bool name_durable = false;   // the directory entry survives a crash
  };

  // Counts an operation and returns the fault injected into it, if any. Short and stalled writes
  // apply to writes only; other operations ignore them.
  std::optional<Fault> next_operation(bool is_sync, bool is_write = false);

 private:
  Result<std::unique_ptr<File>> open(const std::string& path, bool writable, bool count = true);

  std::map<std::string, std::shared_ptr<FileState>> files_;
  std::set<std::string> locked_;
  std::map<uint64_t, Fault> failures_;
  uint64_t operations_ = 0;
  uint64_t power_off_at_ = UINT64_MAX;
  bool last_failure_was_sync_ = false;
};

}  // namespace kesa::testing
