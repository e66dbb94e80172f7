#include "kesa/storage/single_file.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>

namespace kesa {

namespace {

Result<void> write_header(File& file, const FileHeader& header) {
  const auto bytes = encode_header(header);
  return file.write_at(0, bytes);
}

}  // namespace

Error in_file(const Error& error, std::string_view operation, const std::string& path) {
  return Error(error.kind(), std::string(operation) + " " + path + ": " + error.message());
}

Result<RootLoad> load_root(const File& file, const RootPointer& root) {
  RootLoad load;
  if (!root.present) return load;
  load.outcome = RootLoad::Outcome::kFailed;
  KESA_ASSIGN_OR_RETURN(uint64_t file_size, file.size());
  if (root.block >= kMaxBlockCount || block_offset(root.block) > file_size ||
      file_size - block_offset(root.block) < kBlockSize) {
    load.failure = "block " + std::to_string(root.block) + " lies past the end of the file (" +
                   std::to_string(file_size) + " bytes)";
    return load;
  }
  Bytes block(kBlockSize);
  // Any other failed read is the disk's, not the file's: falling back on it would give up the
  // newest commit for a transient error.
  KESA_TRY(file.read_at(block_offset(root.block), block));
  if (block_checksum(block) != root.checksum) {
    load.failure = "block " + std::to_string(root.block) + " fails its checksum";
    return load;
  }
  KESA_ASSIGN_OR_RETURN(load.directory, parse_directory(block));
  KESA_TRY(check_directory_layout(load.directory, root.block));
  for (const SegmentEntry& entry : load.directory.entries) {
    // The layout check keeps every run below the high-water mark, so the offset cannot wrap.
    const uint64_t offset = block_offset(entry.start_block);
    if (offset > file_size || entry.byte_length > file_size - offset) {
      load.failure = "segment " + std::to_string(entry.segment_id) +
                     " runs past the end of the file (" + std::to_string(file_size) + " bytes)";
      return load;
    }
  }
  load.outcome = RootLoad::Outcome::kLoaded;
  return load;
}

Result<std::unique_ptr<SingleFile>> SingleFile::create(FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<File>> created = fs.create_exclusive(path);
  if (!created.ok()) return in_file(created.error(), "cannot create", path);
  std::unique_ptr<SingleFile> single(new SingleFile(std::move(created).value(), path));
  single->header_.roots[0].block = kNoBlock;
  single->header_.roots[1].block = kNoBlock;
  auto written = [&]() -> Result<void> {
    KESA_TRY(write_header(*single->file_, single->header_));
    KESA_TRY(single->file_->sync());
    return fs.sync_parent_directory(path);
  }();
  if (!written.ok()) {
    // Leave no half-made file behind: it would block a retry of create and fail every open.
    single.reset();
    (void)fs.remove_file(path);
    return in_file(written.error(), "writing the header of", path);
  }
  return single;
}

Result<FileHeader> read_header(const File& file) {
  std::array<uint8_t, kHeaderSize> header_bytes;
  KESA_TRY(file.read_at(0, header_bytes));
  return decode_header(header_bytes);
}

Result<FileHeader> read_header_of(const File& file, const std::string& path) {
  Result<FileHeader> header = read_header(file);
  if (header.ok()) return header;
  Result<uint64_t> size = file.size();
  if (size.ok() && *size < kHeaderSize) {
    // Not a failure of the disk: the file is too short to be an index at all.
    return Error(header.error().kind(), path + " is not a kesa index file (" +
                                            std::to_string(*size) + " bytes, shorter than its " +
                                            std::to_string(kHeaderSize) + "-byte header): " +
                                            header.error().message());
  }
  return in_file(header.error(), "reading the header of", path);
}

Result<CommittedState> read_committed_state(const File& file, FileHeader header) {
  CommittedState state;
  const uint8_t active = header.active;
  const uint8_t other = 1 - active;
  KESA_ASSIGN_OR_RETURN(RootLoad load, load_root(file, header.roots[active]));
  if (load.outcome != RootLoad::Outcome::kLoaded) {
    KESA_ASSIGN_OR_RETURN(load, load_root(file, header.roots[other]));
    if (load.outcome == RootLoad::Outcome::kLoaded) {
      state.fell_back = true;
    } else if (!header.roots[0].present && !header.roots[1].present) {
      load.directory = Directory{};  // never committed
    } else {
      return Error::index_corrupted("both root pointers failed checksum validation");
    }
  }
  state.header = header;
  state.directory = std::move(load.directory);
  for (const SegmentEntry& e : state.directory.entries) {
    state.generation = std::max(state.generation, e.generation);
  }
  return state;
}

Result<Bytes> read_segment_bytes(const File& file, const SegmentEntry& entry) {
  const uint64_t offset = block_offset(entry.start_block);
  KESA_ASSIGN_OR_RETURN(uint64_t file_size, file.size());
  if (offset > file_size || entry.byte_length > file_size - offset) {
    return Error::io("failed to fill whole buffer");
  }
  Bytes bytes(entry.byte_length);
  KESA_TRY(file.read_at(offset, bytes));
  return bytes;
}

Result<std::unique_ptr<SingleFile>> SingleFile::open(FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<File>> opened = fs.open_read_write(path);
  if (!opened.ok()) return in_file(opened.error(), "cannot open", path);
  std::unique_ptr<File> file = std::move(opened).value();
  KESA_ASSIGN_OR_RETURN(FileHeader read, read_header_of(*file, path));
  Result<CommittedState> committed = read_committed_state(*file, read);
  if (!committed.ok()) return in_file(committed.error(), "reading the directory of", path);
  CommittedState& state = committed.value();
  FileHeader& header = state.header;
  if (state.fell_back) {
    header.active = 1 - header.active;
    if (Result<void> repaired = write_header(*file, header); !repaired.ok()) {
      return in_file(repaired.error(), "repairing the header of", path);
    }
    if (Result<void> synced = file->sync(); !synced.ok()) {
      return in_file(synced.error(), "repairing the header of", path);
    }
  }

  Directory& directory = state.directory;
  // Free space the directory places past the file's end is simply the end of the file: a
  // fallback root names it after the file was cut, and a damaged or hostile directory would
  // otherwise send new segments to offsets far beyond anything the file holds. Everything the
  // directory uses lies inside the file (load_root checked it).
  Result<uint64_t> file_size = file->size();
  if (!file_size.ok()) return in_file(file_size.error(), "reading the size of", path);
  const uint64_t file_blocks =
      *file_size <= kHeaderSize ? 0 : (*file_size - kHeaderSize + kBlockSize - 1) / kBlockSize;
  if (directory.high_water_mark > file_blocks) {
    directory.high_water_mark = file_blocks;
    std::vector<FreeExtent> inside;
    for (const FreeExtent& extent : directory.free_extents) {
      if (extent.start_block >= file_blocks) continue;
      const uint64_t end = std::min<uint64_t>(extent.start_block + extent.block_count, file_blocks);
      inside.push_back({extent.start_block, static_cast<uint32_t>(end - extent.start_block)});
    }
    directory.free_extents = std::move(inside);
  }

  std::unique_ptr<SingleFile> single(new SingleFile(std::move(file), path));
  single->allocator_ = BlockAllocator(directory.free_extents, directory.high_water_mark);
  single->generation_ = state.generation;
  // Blocks below the high-water mark that the directory in use neither lists as free nor uses
  // (its segments, its own block) belong to the other root's commit only: that commit's removed
  // segments and its directory. They stay untouched while that root is the fallback and are
  // released with the next commit, so nothing leaks across a restart.
  std::vector<FreeExtent> used = directory.free_extents;
  for (const SegmentEntry& e : directory.entries) used.push_back({e.start_block, e.block_count});
  const RootPointer& active_root = header.roots[header.active];
  if (active_root.present) used.push_back({active_root.block, 1});
  std::sort(used.begin(), used.end(),
            [](const FreeExtent& a, const FreeExtent& b) { return a.start_block < b.start_block; });
  auto defer = [&](uint64_t start, uint64_t end) {
    while (start < end) {
      const uint64_t count = std::min<uint64_t>(end - start, std::numeric_limits<uint32_t>::max());
      single->deferred_.push_back({start, static_cast<uint32_t>(count)});
      start += count;
    }
  };
  uint64_t cursor = 0;
  for (const FreeExtent& run : used) {
    defer(cursor, std::min(run.start_block, directory.high_water_mark));
    cursor = std::max(cursor, run.start_block + run.block_count);
  }
  defer(cursor, directory.high_water_mark);
  single->header_ = header;
  single->metadata_ = directory.metadata;
  single->committed_ = std::move(directory);
  return single;
}

Result<void> SingleFile::write_segment(uint64_t segment_id, std::span<const uint8_t> bytes) {
  // After a failed flush the header on disk may already name blocks this object counts as free.
  if (poisoned_) return *poisoned_;
  if (bytes.empty()) return Error::invalid_query("cannot write empty segment");
  auto same_id = [&](const SegmentEntry& e) { return e.segment_id == segment_id; };
  if (std::any_of(committed_.entries.begin(), committed_.entries.end(), same_id) ||
      std::any_of(pending_entries_.begin(), pending_entries_.end(), same_id)) {
    // Ids are never reused: a second entry would be shadowed by the first and its blocks lost.
    return Error::invalid_query("segment " + std::to_string(segment_id) + " already exists");
  }
  const uint64_t count = (bytes.size() + kBlockSize - 1) / kBlockSize;
  if (count > std::numeric_limits<uint32_t>::max()) {
    return Error::invalid_query("segment of " + std::to_string(bytes.size()) +
                                " bytes is too large");
  }
  KESA_ASSIGN_OR_RETURN(uint64_t start, allocator_.allocate_run(count));
  auto written = file_->write_at(block_offset(start), bytes);
  if (!written.ok()) {
    // Nothing names these blocks, so they can go straight back to the free list.
    allocator_.release(start, static_cast<uint32_t>(count));
    return written;
  }
  pending_entries_.push_back(SegmentEntry{start, static_cast<uint32_t>(count), segment_id,
                                          generation_ + 1, bytes.size()});
  return {};
}

Result<Bytes> SingleFile::read_segment(uint64_t segment_id) const {
  auto it = std::find_if(committed_.entries.begin(), committed_.entries.end(),
                         [&](const SegmentEntry& e) { return e.segment_id == segment_id; });
  if (it == committed_.entries.end()) {
    return Error::index_not_found("segment " + std::to_string(segment_id));
  }
  Result<Bytes> bytes = read_segment_bytes(*file_, *it);
  if (!bytes.ok()) {
    return in_file(bytes.error(), "reading segment " + std::to_string(segment_id) + " of", path_);
  }
  return bytes;
}

void SingleFile::set_metadata(Bytes metadata) {
  metadata_ = std::move(metadata);
  dirty_ = true;
}

void SingleFile::remove_segments(std::span<const uint64_t> segment_ids) {
  pending_removals_.insert(pending_removals_.end(), segment_ids.begin(), segment_ids.end());
}

BlockUsage SingleFile::block_usage() const {
  BlockUsage usage{kBlockSize, allocator_.high_water_mark(), 0};
  for (const FreeExtent& extent : allocator_.free_extents()) {
    usage.free_blocks += extent.block_count;
  }
  return usage;
}

void SingleFile::rollback() {
  // Nothing committed names the pending segments' blocks.
  for (const SegmentEntry& entry : pending_entries_) {
    allocator_.release(entry.start_block, entry.block_count);
  }
  pending_entries_.clear();
  pending_removals_.clear();
  metadata_ = committed_.metadata;
  dirty_ = false;
}

Result<void> SingleFile::sync_or_poison() {
  auto synced = file_->sync();
  if (!synced.ok()) {
    poisoned_ = Error::io("commit refused after a failed flush (" + synced.error().display() +
                          "); reopen the index");
  }
  return synced;
}

Result<void> SingleFile::commit() {
  if (poisoned_) return *poisoned_;
  Result<void> committed = commit_file();
  if (!committed.ok() && committed.error().kind() == ErrorKind::kIo) {
    return in_file(committed.error(), "committing to", path_);
  }
  return committed;
}

Result<SingleFile::NextCommit> SingleFile::plan_commit() const {
  NextCommit plan{allocator_, {}, {}, 0};
  const uint64_t generation = generation_ + 1;

  // A block freed by this commit (the directory before the active one, once its root slot is
  // overwritten, and the removed segments, which the active commit still uses) may be needed by
  // the fallback root until the next commit is durable: it is only released then. The blocks the
  // previous commit freed join the free list now, after the allocations of this commit, so
  // neither the pending segments nor the new directory went into them.
  if (header_.roots[header_.active].present) {
    plan.freed.push_back({header_.roots[header_.active].block, 1});
  }
  KESA_ASSIGN_OR_RETURN(plan.directory_block, plan.allocator.allocate_block());
  for (const FreeExtent& run : deferred_) plan.allocator.release(run.start_block, run.block_count);

  Directory& next = plan.directory;
  next.entries = committed_.entries;
  next.entries.insert(next.entries.end(), pending_entries_.begin(), pending_entries_.end());
  if (!pending_removals_.empty()) {
    std::vector<uint64_t> removals = pending_removals_;
    std::sort(removals.begin(), removals.end());
    std::erase_if(next.entries, [&](const SegmentEntry& e) {
      if (!std::binary_search(removals.begin(), removals.end(), e.segment_id)) return false;
      if (e.generation == generation) {
        plan.allocator.release(e.start_block, e.block_count);  // pending: no commit named it
      } else {
        plan.freed.push_back({e.start_block, e.block_count});
      }
      return true;
    });
  }
  // Free blocks at the end of the file belong to neither root (the fallback's blocks were kept
  // out of the free list above): the file can end before them.
  plan.allocator.trim_free_tail();
  next.free_extents = plan.allocator.free_extents();
  next.metadata = metadata_;
  next.high_water_mark = plan.allocator.high_water_mark();
  return plan;
}

Result<bool> SingleFile::pending_commit_fits() const {
  KESA_ASSIGN_OR_RETURN(const NextCommit plan, plan_commit());
  return encoded_size(plan.directory) <= kBlockSize;
}

Result<void> SingleFile::commit_file() {
  if (pending_entries_.empty() && pending_removals_.empty() && !dirty_) return {};

  // The next state is built on copies and installed only when the header is durable, so a commit
  // that fails part-way leaves this object as it was: the pending work stays pending and the
  // blocks the file on disk may still name stay allocated.
  KESA_ASSIGN_OR_RETURN(NextCommit plan, plan_commit());
  if (encoded_size(plan.directory) > kBlockSize) {
    return Error::io("metadata overflow chaining not yet implemented");
  }
  Bytes block;
  block.reserve(kBlockSize);
  encode_directory(plan.directory, block);
  block.resize(kBlockSize, 0);
  KESA_TRY(file_->write_at(block_offset(plan.directory_block), block));

  FileHeader header = header_;
  const uint8_t inactive = 1 - header.active;
  header.roots[inactive] = RootPointer{true, plan.directory_block, block_checksum(block)};
  header.active = inactive;
  KESA_TRY(sync_or_poison());
  KESA_TRY(write_header(*file_, header));
  KESA_TRY(sync_or_poison());

  header_ = header;
  allocator_ = std::move(plan.allocator);
  committed_ = std::move(plan.directory);
  generation_ += 1;
  pending_entries_.clear();
  pending_removals_.clear();
  dirty_ = false;
  deferred_ = std::move(plan.freed);
  give_back_free_tail();
  return {};
}

void SingleFile::give_back_free_tail() {
  // After the commit is durable, so that both roots find every block they name. A failed cut
  // only leaves the file longer than it needs to be: blocks past the high-water mark are never
  // read, and are written again as the file grows.
  const uint64_t end = block_offset(allocator_.high_water_mark());
  if (Result<uint64_t> size = file_->size(); size.ok() && *size > end) {
    (void)file_->truncate(end);
  }
}

}  // namespace kesa
