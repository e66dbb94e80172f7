// Operating-system file access behind a small interface, so that the index file can be driven by
// a fault-injecting implementation in tests (dropped unflushed writes, failed or short operations).
// `File` is one open file with positioned reads and writes; the exact-length loops (retry on short
// transfers, "failed to fill whole buffer" at end of file, "failed to write whole buffer" when a
// write makes no progress) live here once, above the per-platform single transfers.
// A File is used by one thread at a time; posix_file_system() is a stateless process-wide object.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kesa/core/result.h"

namespace kesa {

class File {
 public:
  virtual ~File() = default;

  // Reads exactly out.size() bytes at `offset`; meeting the end of the file is an Io error.
  Result<void> read_at(uint64_t offset, std::span<uint8_t> out) const;
  // Writes all of `data` at `offset`, retrying short writes.
  Result<void> write_at(uint64_t offset, std::span<const uint8_t> data);
  // Forces data and metadata written so far to stable storage.
  virtual Result<void> sync() = 0;
  virtual Result<uint64_t> size() const = 0;
  // Cuts the file to `size` bytes (only ever used to shrink it).
  virtual Result<void> truncate(uint64_t size) = 0;

 protected:
  // One positioned transfer. May move fewer bytes than asked; 0 means end of file (read) or no
  // progress (write). Interrupted system calls are retried by the implementation.
  virtual Result<size_t> read_some(uint64_t offset, std::span<uint8_t> out) const = 0;
  virtual Result<size_t> write_some(uint64_t offset, std::span<const uint8_t> data) = 0;
};

// An exclusive lock on a file, held until the object is destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// The error of a lock that another holder has: Io "index is locked by another writer: {path}".
Error file_locked_error(const std::string& path);

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates a new file for reading and writing; fails if `path` exists. Mode 0666 before umask.
  virtual Result<std::unique_ptr<File>> create_exclusive(const std::string& path) = 0;
  virtual Result<std::unique_ptr<File>> open_read_write(const std::string& path) = 0;
  virtual Result<std::unique_ptr<File>> open_read_only(const std::string& path) = 0;
  // Makes the directory entry of `path` durable, so a newly created file survives a crash.
  virtual Result<void> sync_parent_directory(const std::string& path) = 0;
  virtual Result<void> remove_file(const std::string& path) = 0;
  // Takes the exclusive lock of `path` without waiting: file_locked_error when someone holds it,
  // in this process or another. Locks of one process exclude each other as well (each lock has
  // its own open file), and closing other handles of the file does not release one.
  virtual Result<std::unique_ptr<FileLock>> lock_exclusive(const std::string& path) = 0;
};

// The real file system: POSIX descriptors opened close-on-exec, fsync (F_FULLFSYNC on macOS),
// flock(2) locks.
FileSystem& posix_file_system();

}  // namespace kesa
