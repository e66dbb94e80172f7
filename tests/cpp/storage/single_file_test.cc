#include "kesa/storage/single_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "kesa/core/codec.h"
#include "kesa/storage/directory.h"
#include "storage/fault_file_system.h"

namespace kesa {
namespace {

using testing::FaultFileSystem;

constexpr const char* kPath = "/data/index.kesa";

Bytes pattern(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 11));
  return bytes;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class SingleFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<SingleFile> create() {
    auto file = SingleFile::create(fs_, kPath);
    EXPECT_TRUE(file.ok()) << file.error().display();
    return std::move(file).value();
  }
  std::unique_ptr<SingleFile> open() {
    auto file = SingleFile::open(fs_, kPath);
    EXPECT_TRUE(file.ok()) << file.error().display();
    return file.ok() ? std::move(file).value() : nullptr;
  }
  Error open_error() {
    auto file = SingleFile::open(fs_, kPath);
    EXPECT_FALSE(file.ok());
    return file.ok() ? Error::io("opened") : std::move(file).error();
  }
  Bytes disk() { return *fs_.contents(kPath); }
  void set_disk(Bytes bytes) { fs_.set_contents(kPath, std::move(bytes)); }
  // Offset of the directory block named by the header's active slot.
  uint64_t active_directory_offset(const SingleFile& file) {
    return block_offset(file.header().roots[file.header().active].block);
  }

  FaultFileSystem fs_;
};

TEST_F(SingleFileTest, CreateWritesOnlyTheHeader) {
  auto file = create();
  const Bytes bytes = disk();
  ASSERT_EQ(bytes.size(), kHeaderSize);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{'K', 'E', 'S', 'A', 0, 0, 0, 1}));
  EXPECT_EQ(load_le<uint32_t>(&bytes[8]), 1u);
  EXPECT_EQ(load_le<uint32_t>(&bytes[12]), 262144u);
  EXPECT_EQ(load_le<uint64_t>(&bytes[16]), kNoBlock);
  EXPECT_EQ(load_le<uint64_t>(&bytes[24]), 0u);
  EXPECT_EQ(load_le<uint64_t>(&bytes[32]), kNoBlock);
  EXPECT_EQ(load_le<uint64_t>(&bytes[40]), 0u);
  EXPECT_TRUE(std::all_of(bytes.begin() + 48, bytes.end(), [](uint8_t b) { return b == 0; }));

  auto reopened = open();
  EXPECT_TRUE(reopened->segments().empty());
  EXPECT_TRUE(reopened->metadata().empty());
  EXPECT_EQ(reopened->generation(), 0u);
  EXPECT_EQ(reopened->allocator().high_water_mark(), 0u);
}

TEST_F(SingleFileTest, CreateAndOpenReportOperatingSystemErrors) {
  auto missing = SingleFile::open(fs_, kPath);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "I/O error: cannot open /data/index.kesa: No such file or directory (os error 2)");
  auto first = create();
  auto again = SingleFile::create(fs_, kPath);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(),
            "I/O error: cannot create /data/index.kesa: File exists (os error 17)");
}

TEST_F(SingleFileTest, FailedCreateLeavesNoFileBehind) {
  // Operations of create: create, header write, flush, directory flush.
  for (uint64_t op = 1; op < 4; ++op) {
    SCOPED_TRACE(op);
    FaultFileSystem fs;
    fs.fail_operation(op, testing::Fault::kEio);
    auto file = SingleFile::create(fs, kPath);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().kind(), ErrorKind::kIo);
    EXPECT_FALSE(fs.contents(kPath).has_value());
    EXPECT_TRUE(SingleFile::create(fs, kPath).ok());
  }
}

TEST_F(SingleFileTest, HeaderValidation) {
  struct Case {
    const char* name;
    size_t offset;  // byte to overwrite
    Bytes value;
    const char* error;  // after "index corrupted: reading the header of {path}: "; nullptr: opens
  };
  const Case cases[] = {
      {"magic", 3, {'X'}, "invalid magic bytes \u2014 not a Kesa index file"},
      {"magic version byte", 7, {2},
       "invalid magic bytes \u2014 not a Kesa index file"},
      {"magic is checked before the version", 0, {0, 0, 0, 0, 0, 0, 0, 0, 9},
       "invalid magic bytes \u2014 not a Kesa index file"},
      {"version 0 is accepted", 8, {0, 0, 0, 0}, nullptr},
      {"version 2", 8, {2, 0, 0, 0},
       "unsupported format version 2 (max supported: 1)"},
      {"block size", 12, {0, 0x10, 0, 0},
       "unexpected block size 4096 (expected 262144)"},
      {"active flag 2", 48, {2}, "invalid active root flag: 2"},
      {"reserved bytes are not checked", 100, {7}, nullptr},
  };
  create();
  const Bytes good = disk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    std::copy(c.value.begin(), c.value.end(), bytes.begin() + static_cast<ptrdiff_t>(c.offset));
    set_disk(bytes);
    if (c.error == nullptr) {
      EXPECT_NE(open(), nullptr);
    } else {
      EXPECT_EQ(open_error().display(),
                std::string("index corrupted: reading the header of /data/index.kesa: ") + c.error);
    }
  }
  // A file shorter than the header is no index at all, and says so.
  set_disk(Bytes(good.begin(), good.begin() + 4095));
  EXPECT_EQ(open_error().display(),
            "I/O error: /data/index.kesa is not a kesa index file (4095 bytes, shorter than its "
            "4096-byte header): failed to fill whole buffer");
}

TEST_F(SingleFileTest, CommitsAlternateBetweenRootSlots) {
  auto file = create();
  file->set_metadata(text("one"));
  ASSERT_TRUE(file->commit().ok());
  // The first commit of a new file writes slot B and makes it active.
  EXPECT_EQ(file->header().active, 1);
  EXPECT_FALSE(file->header().roots[0].present);
  EXPECT_EQ(file->header().roots[1].block, 0u);
  EXPECT_EQ(disk()[48], 1);
  EXPECT_EQ(load_le<uint64_t>(&disk()[16]), kNoBlock);

  file->set_metadata(text("two"));
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(file->header().active, 0);
  EXPECT_EQ(file->header().roots[0].block, 1u);
  EXPECT_EQ(file->header().roots[1].block, 0u);

  // The third commit frees the oldest directory block, but writes its own into a new block:
  // until it is durable, the root it replaces is still the fallback.
  file->set_metadata(text("three"));
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(file->header().active, 1);
  EXPECT_EQ(file->header().roots[1].block, 2u);
  EXPECT_EQ(file->generation(), 3u);
  EXPECT_EQ(disk().size(), kHeaderSize + 3 * kBlockSize);

  // The fourth reuses it.
  file->set_metadata(text("four"));
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(file->header().roots[0].block, 0u);
  EXPECT_EQ(disk().size(), kHeaderSize + 3 * kBlockSize);

  const Bytes bytes = disk();
  const uint64_t checksum = load_le<uint64_t>(&bytes[24]);
  EXPECT_EQ(checksum, block_checksum(std::span(bytes).subspan(kHeaderSize, kBlockSize)));
  EXPECT_EQ(open()->metadata(), text("four"));
}

TEST_F(SingleFileTest, CommitWithNothingPendingLeavesTheFileAlone) {
  auto file = create();
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(disk().size(), kHeaderSize);
  ASSERT_TRUE(file->write_segment(1, pattern(10, 1)).ok());
  ASSERT_TRUE(file->commit().ok());
  const Bytes before = disk();
  const uint64_t operations = fs_.operation_count();
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(fs_.operation_count(), operations);
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(file->generation(), 1u);
}

TEST_F(SingleFileTest, SegmentsOccupyWholeBlockRuns) {
  auto file = create();
  struct Case {
    uint64_t id;
    size_t length;
    uint64_t start;
    uint32_t blocks;
  };
  const Case cases[] = {{1, 100, 0, 1}, {2, 262144, 1, 1}, {3, 262145, 2, 2}};
  for (const Case& c : cases) ASSERT_TRUE(file->write_segment(c.id, pattern(c.length, 3)).ok());
  EXPECT_EQ(file->allocator().high_water_mark(), 4u);
  // A segment is written with its exact length, so the file may end inside its last block.
  EXPECT_EQ(disk().size(), block_offset(2) + 262145);
  auto before_commit = file->read_segment(1);
  ASSERT_FALSE(before_commit.ok());
  EXPECT_EQ(before_commit.error().display(), "index not found: segment 1");

  ASSERT_TRUE(file->commit().ok());
  auto reopened = open();
  ASSERT_EQ(reopened->segments().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    const SegmentEntry& e = reopened->segments()[i];
    EXPECT_EQ(e, (SegmentEntry{c.start, c.blocks, c.id, 1, c.length}));
    auto bytes = reopened->read_segment(c.id);
    ASSERT_TRUE(bytes.ok()) << bytes.error().display();
    EXPECT_EQ(*bytes, pattern(c.length, 3));
  }
  EXPECT_EQ(reopened->generation(), 1u);
}

TEST_F(SingleFileTest, WriteSegmentRefusals) {
  auto file = create();
  ASSERT_TRUE(file->write_segment(4, pattern(5, 0)).ok());
  struct Case {
    uint64_t id;
    Bytes bytes;
    const char* error;
  };
  const Case cases[] = {
      {9, {}, "invalid query: cannot write empty segment"},
      {4, pattern(5, 0), "invalid query: segment 4 already exists"},
  };
  for (const Case& c : cases) {
    auto written = file->write_segment(c.id, c.bytes);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().display(), c.error);
  }
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(file->write_segment(4, pattern(5, 0)).error().display(),
            "invalid query: segment 4 already exists");
}

TEST_F(SingleFileTest, RemovedSegmentsFreeTheirBlocksAtCommit) {
  auto file = create();
  ASSERT_TRUE(file->write_segment(1, pattern(300000, 1)).ok());  // blocks 0-1
  ASSERT_TRUE(file->write_segment(2, pattern(10, 2)).ok());      // block 2
  ASSERT_TRUE(file->commit().ok());                               // directory in block 3
  const uint64_t ids[] = {1, 77};
  file->remove_segments(ids);
  EXPECT_EQ(file->segments().size(), 2u);  // nothing changes before the commit
  ASSERT_TRUE(file->commit().ok());        // directory in block 4
  ASSERT_EQ(file->segments().size(), 1u);
  EXPECT_EQ(file->segments()[0].segment_id, 2u);
  // Blocks 0-1 (segment 1) and 3 (the first directory) still belong to the fallback commit.
  EXPECT_EQ(file->allocator().free_extents(), (std::vector<FreeExtent>{}));

  // Written and removed before the same commit: never listed, blocks free at once.
  ASSERT_TRUE(file->write_segment(3, pattern(10, 3)).ok());  // block 5
  const uint64_t three[] = {3};
  file->remove_segments(three);
  // Directory in block 6; blocks 0-1 and 3 are free now, block 4 only after the next commit.
  ASSERT_TRUE(file->commit().ok());
  auto reopened = open();
  ASSERT_EQ(reopened->segments().size(), 1u);
  EXPECT_EQ(reopened->segments()[0].segment_id, 2u);
  EXPECT_EQ(reopened->allocator().free_extents(),
            (std::vector<FreeExtent>{{0, 2}, {3, 1}, {5, 1}}));
  EXPECT_EQ(reopened->allocator().high_water_mark(), 7u);
  EXPECT_TRUE(reopened->read_segment(2).ok());
  // Block 4, which only the other root uses, is released with the next commit: no leak.
  reopened->set_metadata(text("next"));
  ASSERT_TRUE(reopened->commit().ok());
  EXPECT_EQ(reopened->allocator().free_extents(), (std::vector<FreeExtent>{{1, 1}, {3, 3}}));
}

TEST_F(SingleFileTest, FreeBlocksAtTheEndAreCutOffOnceNeitherRootNeedsThem) {
  auto file = create();
  ASSERT_TRUE(file->write_segment(1, pattern(10, 1)).ok());      // block 0
  ASSERT_TRUE(file->write_segment(2, pattern(300000, 2)).ok());  // blocks 1-2
  ASSERT_TRUE(file->commit().ok());                               // directory in block 3
  const uint64_t two[] = {2};
  file->remove_segments(two);
  ASSERT_TRUE(file->commit().ok());  // directory in block 4; 1-3 wait for the next commit
  EXPECT_EQ(disk().size(), block_offset(5));
  // Each commit releases what the one before freed; the directories move down into the freed
  // blocks, and the file ends where the last block in use ends.
  const uint64_t expected_end[] = {6, 6, 3};
  for (uint64_t end : expected_end) {
    file->set_metadata(text("commit"));
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(file->allocator().high_water_mark(), end);
    EXPECT_EQ(disk().size(), block_offset(end));
  }
  EXPECT_EQ(file->read_segment(1).value(), pattern(10, 1));
  // The fallback commit is intact: with the active directory damaged, open finds segment 1
  // through the other root.
  Bytes bytes = disk();
  bytes[active_directory_offset(*file) + 10] ^= 0xFF;
  file.reset();
  set_disk(std::move(bytes));
  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->read_segment(1).value(), pattern(10, 1));
}

TEST_F(SingleFileTest, CorruptActiveDirectoryFallsBackAndRepairsTheHeader) {
  auto file = create();
  file->set_metadata(text("first"));
  ASSERT_TRUE(file->commit().ok());
  file->set_metadata(text("second"));
  ASSERT_TRUE(file->commit().ok());
  Bytes bytes = disk();
  bytes[active_directory_offset(*file) + 17] ^= 0x40;
  set_disk(bytes);

  auto reopened = open();
  EXPECT_EQ(reopened->metadata(), text("first"));
  EXPECT_EQ(reopened->header().active, 1);
  EXPECT_EQ(disk()[48], 1);  // the repair reached the file
  EXPECT_EQ(open()->metadata(), text("first"));

  // Both slots failing is an error, not an empty index.
  bytes = disk();
  bytes[block_offset(0) + 5] ^= 1;
  set_disk(bytes);
  EXPECT_EQ(open_error().display(),
            "index corrupted: reading the directory of /data/index.kesa: both root pointers failed "
            "checksum validation");
}

TEST_F(SingleFileTest, ActiveRootThatCannotBeReadWholeFallsBack) {
  // Commit 1: segment 1 in block 0, directory in block 1. Commit 2: segment 2 in block 2,
  // directory in block 3, the last block of the file.
  auto file = create();
  ASSERT_TRUE(file->write_segment(1, pattern(1000, 1)).ok());
  file->set_metadata(text("first"));
  ASSERT_TRUE(file->commit().ok());
  ASSERT_TRUE(file->write_segment(2, pattern(70000, 2)).ok());
  file->set_metadata(text("second"));
  ASSERT_TRUE(file->commit().ok());
  ASSERT_EQ(active_directory_offset(*file), block_offset(3));
  file.reset();
  const Bytes good = disk();
  const size_t active_block_field = 16 + 16 * good[48];  // the active slot's block number

  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* metadata;  // nullptr: open fails with both roots failed
  };
  const Case cases[] = {
      {"intact", [](Bytes&) {}, "second"},
      {"block number past the end of the file",
       [&](Bytes& b) { store_le<uint64_t>(&b[active_block_field], 9); }, "first"},
      {"block number beyond any file",
       [&](Bytes& b) { store_le<uint64_t>(&b[active_block_field], kNoBlock - 1); }, "first"},
      {"a flipped high bit of the block number",
       [&](Bytes& b) { b[active_block_field + 5] ^= 0x80; }, "first"},
      {"cut inside the active directory",
       [](Bytes& b) { b.resize(block_offset(3) + 1000); }, "first"},
      {"cut one byte short", [](Bytes& b) { b.resize(b.size() - 1); }, "first"},
      {"cut at the newest segment", [](Bytes& b) { b.resize(block_offset(2) + 10); }, "first"},
      {"cut inside the previous directory",
       [](Bytes& b) { b.resize(block_offset(1) + 10); }, nullptr},
      {"cut after the header", [](Bytes& b) { b.resize(kHeaderSize); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    c.damage(bytes);
    set_disk(bytes);
    if (c.metadata == nullptr) {
      EXPECT_EQ(open_error().display(),
                "index corrupted: reading the directory of /data/index.kesa: both root pointers "
                "failed checksum validation");
      continue;
    }
    auto state = read_committed_state(*std::move(fs_.open_read_only(kPath)).value(),
                                      *read_header(*std::move(fs_.open_read_only(kPath)).value()));
    ASSERT_TRUE(state.ok()) << state.error().display();
    EXPECT_EQ(state->fell_back, std::string(c.metadata) == "first");
    EXPECT_EQ(state->generation, std::string(c.metadata) == "first" ? 1u : 2u);
    auto opened = open();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->metadata(), text(c.metadata));
    for (const SegmentEntry& e : opened->segments()) {
      EXPECT_EQ(*opened->read_segment(e.segment_id), pattern(e.byte_length, static_cast<uint8_t>(e.segment_id)));
    }
  }
}

TEST_F(SingleFileTest, OnlyPresentSlotCorruptIsAnError) {
  auto file = create();
  file->set_metadata(text("only"));
  ASSERT_TRUE(file->commit().ok());
  Bytes bytes = disk();
  bytes[block_offset(0) + kBlockSize - 1] ^= 1;  // padding is covered by the checksum too
  set_disk(bytes);
  EXPECT_EQ(open_error().display(),
            "index corrupted: reading the directory of /data/index.kesa: both root pointers failed "
            "checksum validation");
}

TEST_F(SingleFileTest, CommitsAfterAFallbackNeverReuseLiveBlocks) {
  // Directory blocks: commit 1 in block 1 (segment in 0), commit 2 in block 2 (block 0 freed),
  // commit 3 reuses block 0 while block 1 becomes free. Falling back from commit 3 to commit 2
  // leaves the inactive root naming block 0, which commit 2's directory already lists as free:
  // releasing it again would hand block 0 out twice.
  auto file = create();
  ASSERT_TRUE(file->write_segment(1, pattern(10, 1)).ok());
  ASSERT_TRUE(file->commit().ok());
  const uint64_t one[] = {1};
  file->remove_segments(one);
  file->set_metadata(text("two"));
  ASSERT_TRUE(file->commit().ok());
  file->set_metadata(text("three"));
  ASSERT_TRUE(file->commit().ok());
  const uint64_t third = active_directory_offset(*file);
  file.reset();
  Bytes bytes = disk();
  bytes[third + 3] ^= 1;
  set_disk(bytes);

  auto recovered = open();
  ASSERT_EQ(recovered->metadata(), text("two"));
  recovered->set_metadata(text("four"));
  ASSERT_TRUE(recovered->commit().ok());
  const uint64_t active_block = recovered->header().roots[recovered->header().active].block;
  for (uint64_t id = 10; id < 14; ++id) {
    ASSERT_TRUE(recovered->write_segment(id, pattern(10, 9)).ok());
  }
  // The segments above are never committed: the file must still open at commit "four".
  recovered.reset();
  auto reopened = open();
  EXPECT_EQ(reopened->metadata(), text("four"));
  EXPECT_EQ(reopened->header().roots[reopened->header().active].block, active_block);
}

TEST_F(SingleFileTest, DirectoryOverflowFailsBeforeWritingAndKeepsStatePending) {
  auto file = create();
  ASSERT_TRUE(file->write_segment(1, pattern(10, 1)).ok());
  file->set_metadata(Bytes(kBlockSize - 20 - 36 + 1, 'x'));  // one byte too many
  const Bytes before = disk();
  auto committed = file->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().display(),
            "I/O error: committing to /data/index.kesa: metadata overflow chaining not yet "
            "implemented");
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(file->generation(), 0u);

  file->set_metadata(Bytes(kBlockSize - 20 - 36, 'x'));  // exactly fills the block
  ASSERT_TRUE(file->commit().ok());
  auto reopened = open();
  EXPECT_EQ(reopened->segments().size(), 1u);
  EXPECT_EQ(reopened->metadata().size(), kBlockSize - 20 - 36);
}

TEST_F(SingleFileTest, FailedFlushRefusesLaterCommitsUntilReopened) {
  auto file = create();
  file->set_metadata(text("one"));
  ASSERT_TRUE(file->commit().ok());
  // A commit's operations: directory write, flush, header write, flush.
  fs_.fail_operation(fs_.operation_count() + 1, testing::Fault::kEio);
  file->set_metadata(text("two"));
  auto failed = file->commit();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), 
            "I/O error: committing to /data/index.kesa: Input/output error (os error 5)");
  auto refused = file->commit();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "I/O error: commit refused after a failed flush (I/O error: Input/output error (os "
            "error 5)); reopen the index");
  file.reset();
  auto reopened = open();
  EXPECT_EQ(reopened->metadata(), text("one"));
  reopened->set_metadata(text("two"));
  EXPECT_TRUE(reopened->commit().ok());
}

TEST_F(SingleFileTest, HostileRootsAndLengthsGiveErrorsWithoutHugeAllocations) {
  auto file = create();
  ASSERT_TRUE(file->write_segment(1, pattern(10, 1)).ok());
  ASSERT_TRUE(file->commit().ok());
  file.reset();
  const Bytes good = disk();

  // A root naming a block at the far end of the 64-bit range is a failed root; with no other
  // root to fall back to, the file is corrupt.
  const std::string both_failed =
      "index corrupted: reading the directory of /data/index.kesa: both root pointers failed "
      "checksum validation";
  Bytes bytes = good;
  store_le<uint64_t>(&bytes[32], kNoBlock - 1);
  set_disk(bytes);
  EXPECT_EQ(open_error().display(), both_failed);

  // A segment entry claiming far more bytes than the file holds, with a matching checksum.
  bytes = good;
  const uint64_t dir = block_offset(1);
  store_le<uint64_t>(&bytes[dir + 16 + 8], 2);                           // start block
  store_le<uint32_t>(&bytes[dir + 16 + 16], 4000000);                    // block count
  store_le<uint64_t>(&bytes[dir + 16 + 28], 4000000ull * kBlockSize);    // byte length
  store_le<uint64_t>(&bytes[dir], 4000002);                              // high-water mark
  store_le<uint64_t>(&bytes[40], block_checksum(std::span(bytes).subspan(dir, kBlockSize)));
  set_disk(bytes);
  // A directory naming segment bytes past the end of the file is a failed root as well.
  EXPECT_EQ(open_error().display(), both_failed);
}

// Free space a directory places past the end of the file (a fallback root after the file was
// cut, or a hostile directory) is the end of the file: new segments go there, not to the offset
// the directory names.
TEST_F(SingleFileTest, FreeSpacePastTheEndOfTheFileIsTheEndOfTheFile) {
  auto file = create();
  ASSERT_TRUE(file->write_segment(1, pattern(10, 1)).ok());  // block 0
  ASSERT_TRUE(file->commit().ok());                           // directory in block 1
  file.reset();
  Bytes bytes = disk();
  const uint64_t dir = block_offset(1);
  Directory directory = parse_directory(std::span(bytes).subspan(dir, kBlockSize)).value();
  directory.free_extents = {{uint64_t{1} << 39, 100}};
  directory.high_water_mark = (uint64_t{1} << 39) + 100;
  Bytes block;
  encode_directory(directory, block);
  block.resize(kBlockSize, 0);
  std::copy(block.begin(), block.end(), bytes.begin() + static_cast<ptrdiff_t>(dir));
  store_le<uint64_t>(&bytes[40], block_checksum(block));
  set_disk(bytes);

  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->allocator().high_water_mark(), 2u);
  ASSERT_TRUE(reopened->write_segment(2, pattern(10, 2)).ok());
  ASSERT_TRUE(reopened->commit().ok());
  EXPECT_LE(disk().size(), block_offset(4));
  EXPECT_EQ(reopened->read_segment(2).value(), pattern(10, 2));
}

TEST_F(SingleFileTest, FlippedAndTruncatedBytesNeverCrash) {
  auto file = create();
  ASSERT_TRUE(file->write_segment(1, pattern(1000, 1)).ok());
  file->set_metadata(text("meta"));
  ASSERT_TRUE(file->commit().ok());
  ASSERT_TRUE(file->write_segment(2, pattern(70000, 2)).ok());
  ASSERT_TRUE(file->commit().ok());
  file.reset();
  const Bytes good = disk();
  // Any outcome but a crash or a sanitizer report is fine here.
  auto open_and_read_everything = [&] {
    auto opened = SingleFile::open(fs_, kPath);
    if (!opened.ok()) return;
    for (const SegmentEntry& e : (*opened)->segments()) {
      (void)(*opened)->read_segment(e.segment_id);
    }
  };
  std::mt19937_64 rng(42);
  // Header bytes, the start of both directory blocks, and random offsets.
  std::vector<size_t> offsets;
  for (size_t i = 0; i < 64; ++i) offsets.push_back(i);
  for (size_t i = 0; i < 160; ++i) offsets.push_back(block_offset(1) + i);
  for (size_t i = 0; i < 160; ++i) offsets.push_back(block_offset(3) + i);
  for (int i = 0; i < 100; ++i) offsets.push_back(rng() % good.size());
  for (size_t offset : offsets) {
    Bytes bytes = good;
    bytes[offset] ^= static_cast<uint8_t>(1 + rng() % 255);
    set_disk(bytes);
    open_and_read_everything();
  }
  for (size_t length : {size_t{0}, size_t{48}, kHeaderSize, kHeaderSize + 100,
                        size_t{block_offset(3) + 10}, good.size() - 1}) {
    set_disk(Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(length)));
    open_and_read_everything();
  }
}

TEST(PosixSingleFileTest, RoundTripOnARealFile) {
  char dir_template[] = "/tmp/kesa-storage-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/index.kesa";
  {
    auto file = SingleFile::create(posix_file_system(), path);
    ASSERT_TRUE(file.ok()) << file.error().display();
    ASSERT_TRUE((*file)->write_segment(5, pattern(300000, 5)).ok());
    (*file)->set_metadata(text("posix"));
    ASSERT_TRUE((*file)->commit().ok());
  }
  EXPECT_EQ(std::filesystem::file_size(path), block_offset(3));
  auto file = SingleFile::open(posix_file_system(), path);
  ASSERT_TRUE(file.ok()) << file.error().display();
  EXPECT_EQ((*file)->metadata(), text("posix"));
  EXPECT_EQ(*(*file)->read_segment(5), pattern(300000, 5));
  auto again = SingleFile::create(posix_file_system(), path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(),
            "I/O error: cannot create " + path + ": File exists (os error 17)");
  std::filesystem::remove_all(dir_template);
}

}  // namespace
}  // namespace kesa
