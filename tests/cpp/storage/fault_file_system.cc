/*
 * Implements the fault-injecting in-memory file system. Each path maps to a shared FileState, and
 * every FaultFile opened on it reads and changes that state's current bytes, logging each change
 * as a pending Write until sync copies current into durable. Every counted operation goes through
 * next_operation, which numbers it and picks the fault to inject, if any. crash_images later
 * replays subsets of the pending writes on top of the durable bytes.
 */
#include "storage/fault_file_system.h"

#include <algorithm>
#include <cerrno>

namespace kesa::testing {

namespace {

void apply(Bytes& bytes, uint64_t offset, std::span<const uint8_t> data) {
  // Writing past the end grows the file with zero bytes first.
  if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), bytes.begin() + static_cast<ptrdiff_t>(offset));
}

void apply_write(Bytes& bytes, const FaultFileSystem::Write& write) {
  if (write.truncate) {
    // A cut only shrinks: truncating to a size at or beyond the end leaves the bytes as they are.
    if (bytes.size() > write.offset) bytes.resize(write.offset);
    return;
  }
  apply(bytes, write.offset, write.data);
}

// Errno of an operation other than a write; short and stalled writes only affect writes.
int fault_errno(Fault fault) { return fault == Fault::kEnospc ? ENOSPC : EIO; }

class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem& fs, std::shared_ptr<FaultFileSystem::FileState> state, bool writable)
      : fs_(fs), state_(std::move(state)), writable_(writable) {}

  Result<void> sync() override {
    // A failed flush leaves durable and pending untouched, so a crash image still holds only the
    // last flushed bytes.
    if (auto fault = fs_.next_operation(true)) return Error::from_errno(fault_errno(*fault));
    state_->durable = state_->current;
    state_->pending.clear();
    return {};
  }

  // Size is not counted as an operation and never fails.
  Result<uint64_t> size() const override { return state_->current.size(); }

  Result<void> truncate(uint64_t size) override {
    // A read-only handle is refused before counting, so the refusal takes no operation number.
    if (!writable_) return Error::from_errno(EBADF);
    if (auto fault = fs_.next_operation(false)) return Error::from_errno(fault_errno(*fault));
    // The cut is applied at once and also recorded as pending, so a crash can still lose it.
    FaultFileSystem::Write cut{size, {}, true};
    apply_write(state_->current, cut);
    state_->pending.push_back(std::move(cut));
    return {};
  }

 protected:
  Result<size_t> read_some(uint64_t offset, std::span<uint8_t> out) const override {
    // Only EIO and ENOSPC faults can reach a read, since write-only ones are ignored, and either
    // is reported as EIO.
    if (fs_.next_operation(false)) return Error::from_errno(EIO);
    const Bytes& bytes = state_->current;
    if (offset >= bytes.size()) return size_t{0};
    // A read at or past the end returns 0 bytes; otherwise it copies at most the bytes left after
    // offset.
    const size_t n = std::min<uint64_t>(out.size(), bytes.size() - offset);
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), n, out.begin());
    return n;
  }

  Result<size_t> write_some(uint64_t offset, std::span<const uint8_t> data) override {
    if (!writable_) return Error::from_errno(EBADF);
    const auto fault = fs_.next_operation(false, true);
    if (!fault) return record(offset, data);
    switch (*fault) {
      case Fault::kEio:
        return Error::from_errno(EIO);
      // ENOSPC first stores half the data, rounded down, so a crash image may show a partial
      // write.
      case Fault::kEnospc:
        (void)record(offset, data.first(data.size() / 2));
        return Error::from_errno(ENOSPC);
      case Fault::kShortWrite:
        // A short write stores the first half rounded up, so any non-empty write makes progress; a
        // 1-byte write stores its 1 byte.
        return record(offset, data.first((data.size() + 1) / 2));
      case Fault::kNoProgress:
        // Stores nothing and reports 0 bytes without an error.
        return size_t{0};
    }
    return Error::from_errno(EIO);
  }

 private:
  size_t record(uint64_t offset, std::span<const uint8_t> data) {
    // Empty data is never logged, so every pending write that is not a cut has at least one byte.
    // crash_images relies on this when it tears the last write.
    if (data.empty()) return 0;
    apply(state_->current, offset, data);
    state_->pending.push_back({offset, Bytes(data.begin(), data.end())});
    return data.size();
  }

  FaultFileSystem& fs_;
  std::shared_ptr<FaultFileSystem::FileState> state_;
  bool writable_;
};

}  // namespace

std::optional<Fault> FaultFileSystem::next_operation(bool is_sync, bool is_write) {
  // Every call takes the next number whether or not it fails, so scheduled numbers count all
  // operations.
  const uint64_t n = operations_++;
  std::optional<Fault> fault;
  // Once power is off, every operation fails with EIO, whatever fault was scheduled.
  if (n >= power_off_at_) {
    fault = Fault::kEio;
  } else if (auto it = failures_.find(n); it != failures_.end()) {
    const bool write_only = it->second == Fault::kShortWrite || it->second == Fault::kNoProgress;
    // A short or stalled write scheduled on an operation that is not a write uses up that number
    // without failing.
    if (is_write || !write_only) fault = it->second;
  }
  // Only a failing operation updates the flag.
  if (fault) last_failure_was_sync_ = is_sync;
  return fault;
}

Result<std::unique_ptr<File>> FaultFileSystem::create_exclusive(const std::string& path) {
  if (next_operation(false)) return Error::from_errno(EIO);
  if (files_.count(path)) return Error::from_errno(EEXIST);
  files_[path] = std::make_shared<FileState>();
  // The create has already counted one operation, so the open it calls counts no other. The new
  // file's name is not durable until sync_parent_directory.
  return open(path, true, false);
}

Result<std::unique_ptr<File>> FaultFileSystem::open_read_write(const std::string& path) {
  return open(path, true);
}

Result<std::unique_ptr<File>> FaultFileSystem::open_read_only(const std::string& path) {
  return open(path, false);
}

Result<std::unique_ptr<File>> FaultFileSystem::open(const std::string& path, bool writable,
                                                    bool count) {
  if (count && next_operation(false)) return Error::from_errno(EIO);
  auto it = files_.find(path);
  if (it == files_.end()) return Error::from_errno(ENOENT);
  // Handles share the path's state, so each sees the others' writes and keeps the state alive
  // after remove_file.
  return std::unique_ptr<File>(new FaultFile(*this, it->second, writable));
}

Result<void> FaultFileSystem::sync_parent_directory(const std::string& path) {
  if (next_operation(true)) return Error::from_errno(EIO);
  // Succeeds even for an unknown path. Afterwards crash_images stops treating the file as absent.
  if (auto it = files_.find(path); it != files_.end()) it->second->name_durable = true;
  return {};
}

Result<void> FaultFileSystem::remove_file(const std::string& path) {
  if (next_operation(false)) return Error::from_errno(EIO);
  if (files_.erase(path) == 0) return Error::from_errno(ENOENT);
  return {};
}

Result<std::unique_ptr<FileLock>> FaultFileSystem::lock_exclusive(const std::string& path) {
  class Lock final : public FileLock {
   public:
    Lock(std::set<std::string>& locked, std::string path)
        : locked_(locked), path_(std::move(path)) {}
    // Destroying the lock frees the path. The lock refers to the set, so it must not outlive the
    // file system.
    ~Lock() override { locked_.erase(path_); }

   private:
    std::set<std::string>& locked_;
    std::string path_;
  };
  if (next_operation(false)) return Error::from_errno(EIO);
  if (!files_.contains(path)) return Error::from_errno(ENOENT);
  // A second lock on a path that is already locked is refused.
  if (!locked_.insert(path).second) return file_locked_error(path);
  return std::unique_ptr<FileLock>(new Lock(locked_, path));
}

FaultFileSystem::Image FaultFileSystem::contents(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  // Returns the current bytes, unflushed writes included.
  return it->second->current;
}

void FaultFileSystem::set_contents(const std::string& path, Bytes bytes) {
  auto state = std::make_shared<FileState>();
  state->durable = bytes;
  state->current = std::move(bytes);
  state->name_durable = true;
  // The path gets a new state, so handles opened earlier keep the old one.
  files_[path] = std::move(state);
}

std::vector<FaultFileSystem::Image> FaultFileSystem::crash_images(const std::string& path,
                                                                  std::mt19937_64& rng,
                                                                  int random_subsets) const {
  auto it = files_.find(path);
  // A file whose name was never flushed may be gone after a crash, so its only image is an absent
  // file.
  if (it == files_.end() || !it->second->name_durable) return {std::nullopt};
  const FileState& state = *it->second;
  std::vector<Image> images;
  images.push_back(state.durable);
  // With nothing pending, the flushed bytes are the only image.
  if (state.pending.empty()) return images;
  for (int i = 0; i < random_subsets; ++i) {
    Bytes bytes = state.durable;
    for (const Write& w : state.pending) {
      // Each pending write is kept with probability one half, and kept writes apply in log order.
      if (rng() & 1) apply_write(bytes, w);
    }
    images.push_back(std::move(bytes));
  }
  Bytes torn = state.durable;
  // The torn image applies every pending write except the last.
  for (size_t i = 0; i + 1 < state.pending.size(); ++i) apply_write(torn, state.pending[i]);
  const Write& last = state.pending.back();
  if (last.truncate) {
    // A cut is not torn: it happened or it did not.
    images.push_back(std::move(torn));
    return images;
  }
  // keep lies in [0, size - 1], so at least the last byte of the write is lost; the range is valid
  // because recorded writes are never empty. For a 10-byte write, between 0 and 9 bytes land.
  const size_t keep = std::uniform_int_distribution<size_t>(0, last.data.size() - 1)(rng);
  apply(torn, last.offset, std::span<const uint8_t>(last.data).first(keep));
  images.push_back(std::move(torn));
  return images;
}

}  // namespace kesa::testing
