/*
 * Puts the File and FileSystem interfaces on POSIX descriptors. File::read_at and write_at first
 * refuse offsets that off_t cannot hold, then call the virtual read_some or write_some until the
 * whole span has moved. PosixFile supplies those single transfers as pread and pwrite, retrying
 * EINTR, and closes its descriptor when destroyed. PosixFileSystem opens every descriptor
 * close-on-exec. Its lock_exclusive opens a separate descriptor for each lock and holds it in a
 * PosixFileLock. posix_file_system hands out one function-local static instance.
 */
#include "kesa/storage/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace kesa {

namespace {

// Positioned I/O takes a signed off_t; an offset that cannot be expressed is refused up front
// instead of wrapping around.
Result<void> check_range(uint64_t offset, size_t length) {
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  // The first test makes `kMaxOffset - offset` safe from wrapping. For example, offset =
  // kMaxOffset with length 1 is refused, while length 0 at that offset passes.
  if (offset > kMaxOffset || length > kMaxOffset - offset) {
    return Error::io("file offset " + std::to_string(offset) + " out of range");
  }
  return {};
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<void> sync() override {
#if defined(__APPLE__)
    // F_FULLFSYNC also flushes the drive's cache. If it fails, control falls through to plain
    // fsync.
    if (::fcntl(fd_, F_FULLFSYNC) == 0) return {};
    // Some file systems do not support the full-sync control; fsync is the best left.
#endif
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return Error::from_errno(errno);
    }
    return {};
  }

  Result<uint64_t> size() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Error::from_errno(errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Result<void> truncate(uint64_t size) override {
    // ftruncate is retried only when interrupted; any other errno is returned.
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return Error::from_errno(errno);
    }
    return {};
  }

 protected:
  Result<size_t> read_some(uint64_t offset, std::span<uint8_t> out) const override {
    for (;;) {
      const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      // Zero is returned as is; read_at treats it as end of file.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Error::from_errno(errno);
    }
  }

  Result<size_t> write_some(uint64_t offset, std::span<const uint8_t> data) override {
    for (;;) {
      const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Error::from_errno(errno);
    }
  }

 private:
  int fd_;
};

Result<std::unique_ptr<File>> open_fd(const std::string& path, int flags) {
  for (;;) {
    // The 0666 mode matters only when O_CREAT creates the file, and the process umask still
    // reduces it.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) return std::unique_ptr<File>(new PosixFile(fd));
    if (errno != EINTR) return Error::from_errno(errno);
  }
}

// flock(2) rather than fcntl(2) record locks: a record lock belongs to the process, so two
// writers of one process would not exclude each other, and closing any descriptor of the file
// would release it.
class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }  // closing the descriptor releases the lock
  PosixFileLock(const PosixFileLock&) = delete;
  PosixFileLock& operator=(const PosixFileLock&) = delete;

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> create_exclusive(const std::string& path) override {
    return open_fd(path, O_RDWR | O_CREAT | O_EXCL);
  }
  Result<std::unique_ptr<File>> open_read_write(const std::string& path) override {
    return open_fd(path, O_RDWR);
  }
  Result<std::unique_ptr<File>> open_read_only(const std::string& path) override {
    return open_fd(path, O_RDONLY);
  }

  Result<void> sync_parent_directory(const std::string& path) override {
    // Example parent paths: "idx" gives ".", "/idx" gives "" and then "/", and "a/b/idx" gives
    // "a/b".
    const size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (dir.empty()) dir = "/";
    // O_DIRECTORY makes the open fail when the parent is not a directory. Syncing this descriptor
    // makes the entry for `path` durable.
    KESA_ASSIGN_OR_RETURN(auto file, open_fd(dir, O_RDONLY | O_DIRECTORY));
    return file->sync();
  }

  Result<void> remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Error::from_errno(errno);
    return {};
  }

  Result<std::unique_ptr<FileLock>> lock_exclusive(const std::string& path) override {
    int fd = -1;
    for (;;) {
      // Each lock opens its own descriptor, so each flock lock has its own open file. Two locks in
      // one process therefore exclude each other.
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) break;
      if (errno != EINTR) return Error::from_errno(errno);
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, because close may overwrite it.
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return file_locked_error(path);
      return Error::from_errno(error);
    }
    return std::unique_ptr<FileLock>(new PosixFileLock(fd));
  }
};

}  // namespace

Error file_locked_error(const std::string& path) {
  return Error::io("index is locked by another writer: " + path);
}

Result<void> File::read_at(uint64_t offset, std::span<uint8_t> out) const {
  KESA_TRY(check_range(offset, out.size()));
  size_t done = 0;
  while (done < out.size()) {
    KESA_ASSIGN_OR_RETURN(size_t n, read_some(offset + done, out.subspan(done)));
    // A zero-byte read before the span is full means the file ended early.
    if (n == 0) return Error::io("failed to fill whole buffer");
    done += n;
  }
  return {};
}

Result<void> File::write_at(uint64_t offset, std::span<const uint8_t> data) {
  KESA_TRY(check_range(offset, data.size()));
  size_t done = 0;
  while (done < data.size()) {
    KESA_ASSIGN_OR_RETURN(size_t n, write_some(offset + done, data.subspan(done)));
    // A write that moves nothing would otherwise loop forever.
    if (n == 0) return Error::io("failed to write whole buffer");
    done += n;
  }
  return {};
}

FileSystem& posix_file_system() {
  // A function-local static is built once, on first call, and that start-up is thread-safe.
  static PosixFileSystem instance;
  return instance;
}

}  // namespace kesa
