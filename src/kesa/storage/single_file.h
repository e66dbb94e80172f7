// The index file: a 4096-byte header with two root pointers followed by 256 KiB blocks holding
// segments and one directory per commit. A commit writes the new directory into a free block,
// flushes it, then rewrites the header to make the other root slot active and flushes again, so a
// crash at any point leaves a header naming a complete directory. A block a commit frees is handed
// out again only after the next commit is durable, so the other root's commit stays whole. Open validates the header and
// falls back to the other root when the active one fails (see CommittedState).
// Owns its File; dropping it closes the file without committing. One thread at a time. Only the
// holder of the file's writer lock may open a SingleFile (open repairs the header) and commit;
// others read the committed state with read_committed_state, which writes nothing.
// After a failed flush the object refuses to write or commit (the kernel may have dropped the
// unflushed pages, so a later flush could falsely succeed); reopening the file recovers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesa/storage/allocator.h"
#include "kesa/storage/directory.h"
#include "kesa/storage/file_header.h"
#include "kesa/storage/file_system.h"
#include "kesa/storage/storage.h"

namespace kesa {

// The commit a header names, as a reader finds it: the header, and the directory of its active
// root, or of the other root when the active one failed (`fell_back`): its block lies past the
// end of the file or cannot be read, fails its checksum, or its directory names segments past
// the end of the file. A file never committed gives an empty directory.
struct CommittedState {
  FileHeader header;
  Directory directory;
  bool fell_back = false;
  uint64_t generation = 0;  // the largest generation among the directory's segments
};

// One root slot as read from the file. A root fails (kFailed, with the reason) when its block
// lies past the end of the file, fails its checksum, or its directory names segments past the
// end of the file (a truncated file): the other root may still name a complete commit. A
// directory that matches its checksum but does not parse or lay out consistently is the file's
// corruption, and a read that fails otherwise is the disk's error: both are returned as errors.
struct RootLoad {
  enum class Outcome { kAbsent, kFailed, kLoaded };
  Outcome outcome = Outcome::kAbsent;
  Directory directory;
  std::string failure;
};
Result<RootLoad> load_root(const File& file, const RootPointer& root);

// The 4096-byte header of the file, decoded and validated.
Result<FileHeader> read_header(const File& file);
// read_header for the first read of the file at `path`: errors name the file, and a file shorter
// than the header is "not a kesa index file" rather than a failed read.
Result<FileHeader> read_header_of(const File& file, const std::string& path);
// Names the operation and the file in an error from below; its kind and its own text stay.
Error in_file(const Error& error, std::string_view operation, const std::string& path);
// Reads the directory that `header` (read from `file`) names, writing nothing. IndexCorrupted
// when neither root names a valid directory.
Result<CommittedState> read_committed_state(const File& file, FileHeader header);
// The bytes of a segment the directory names. The length comes from the file, so only what the
// file can back is allocated.
Result<Bytes> read_segment_bytes(const File& file, const SegmentEntry& entry);

class SingleFile final : public Storage {
 public:
  // Creates `path` (which must not exist) holding only the header, flushed together with its
  // directory entry. On failure the partly created file is removed again.
  static Result<std::unique_ptr<SingleFile>> create(FileSystem& fs, const std::string& path);
  // Opens an existing index file, selecting the directory as described above; a fallback to the
  // other root rewrites the header so that it names the directory actually used.
  static Result<std::unique_ptr<SingleFile>> open(FileSystem& fs, const std::string& path);

  Result<void> write_segment(uint64_t segment_id, std::span<const uint8_t> bytes) override;
  Result<Bytes> read_segment(uint64_t segment_id) const override;
  Result<void> commit() override;
  Result<bool> pending_commit_fits() const override;
  const std::vector<SegmentEntry>& segments() const override { return committed_.entries; }
  uint64_t generation() const override { return generation_; }
  void set_metadata(Bytes metadata) override;
  const Bytes& metadata() const override { return metadata_; }
  void remove_segments(std::span<const uint64_t> segment_ids) override;
  BlockUsage block_usage() const override;
  void rollback() override;

  // The header as held in memory (root slots, active flag).
  const FileHeader& header() const override { return header_; }
  const BlockAllocator& allocator() const { return allocator_; }

 private:
  SingleFile(std::unique_ptr<File> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  // What a commit would write now: the allocator after its allocations and releases, the
  // directory, the blocks it frees for the commit after, and the block the directory goes to.
  struct NextCommit {
    BlockAllocator allocator;
    Directory directory;
    std::vector<FreeExtent> freed;
    uint64_t directory_block;
  };
  Result<NextCommit> plan_commit() const;
  Result<void> commit_file();
  Result<void> sync_or_poison();
  // Cuts the file after its last block in use, once a commit is durable.
  void give_back_free_tail();

  FileHeader header_;
  BlockAllocator allocator_;
  Directory committed_;
  std::vector<SegmentEntry> pending_entries_;
  std::vector<uint64_t> pending_removals_;
  uint64_t generation_ = 0;
  std::unique_ptr<File> file_;
  std::string path_;  // named in every error of the file's operations
  bool dirty_ = false;
  Bytes metadata_;
  // Blocks the last commit freed (or, after open, that only the other root's commit uses): the
  // fallback root may still need them, so they are released only with the next commit.
  std::vector<FreeExtent> deferred_;
  // Set by a failed flush; every later commit returns it.
  std::optional<Error> poisoned_;
};

}  // namespace kesa
