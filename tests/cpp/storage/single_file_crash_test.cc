// Crash and failure tests of the commit protocol over the fault-injecting file system: a power
// loss at every I/O operation of a workload of commits, and every operation failing in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kesa/storage/single_file.h"
#include "storage/fault_file_system.h"

namespace kesa {
namespace {

using testing::Fault;
using testing::FaultFileSystem;

constexpr const char* kPath = "/index.kesa";

Bytes segment_bytes(uint64_t id, size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(id * 31 + i * 13);
  return bytes;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What a committed index holds: segment ids in directory order with their lengths, and the blob.
struct State {
  std::vector<std::pair<uint64_t, size_t>> segments;
  Bytes metadata;
  bool operator==(const State&) const = default;
};

struct Step {
  std::vector<std::pair<uint64_t, size_t>> writes;
  std::vector<uint64_t> removals;
  std::optional<std::string> metadata;
};

// Segment sizes cover one block, an exact block and multi-block runs; removals free runs that
// later writes and directories reuse.
const std::vector<Step>& workload() {
  static const std::vector<Step> steps = {
      {{{1, 100}}, {}, "m1"},
      {{{2, 262145}, {3, 5000}}, {}, std::nullopt},
      {{}, {}, "m3"},
      {{{4, 262144}}, {1}, std::nullopt},
      {{}, {2, 3}, "m5"},
      {{{5, 600000}, {6, 10}}, {4}, std::nullopt},
  };
  return steps;
}

// expected[i] is the state after i commits of the workload.
std::vector<State> expected_states() {
  std::vector<State> states(1);
  for (const Step& step : workload()) {
    State next = states.back();
    for (const auto& w : step.writes) next.segments.push_back(w);
    std::erase_if(next.segments, [&](const auto& s) {
      return std::find(step.removals.begin(), step.removals.end(), s.first) != step.removals.end();
    });
    if (step.metadata) next.metadata = text(*step.metadata);
    states.push_back(next);
  }
  return states;
}

// One action of the workload, so that a failed action can be retried on its own.
using Action = std::function<Result<void>(SingleFile&)>;
std::vector<std::pair<Action, bool>> actions() {  // (action, ends a commit)
  std::vector<std::pair<Action, bool>> out;
  for (const Step& step : workload()) {
    for (const auto& [id, length] : step.writes) {
      out.push_back({[id, length](SingleFile& f) {
                       return f.write_segment(id, segment_bytes(id, length));
                     },
                     false});
    }
    if (step.metadata) {
      out.push_back({[m = *step.metadata](SingleFile& f) -> Result<void> {
                       f.set_metadata(text(m));
                       return {};
                     },
                     false});
    }
    if (!step.removals.empty()) {
      out.push_back({[ids = step.removals](SingleFile& f) -> Result<void> {
                       f.remove_segments(ids);
                       return {};
                     },
                     false});
    }
    out.push_back({[](SingleFile& f) { return f.commit(); }, true});
  }
  return out;
}

// Reads the whole index back, checking every segment's bytes.
Result<State> read_state(FileSystem& fs) {
  KESA_ASSIGN_OR_RETURN(auto file, SingleFile::open(fs, kPath));
  State state;
  for (const SegmentEntry& e : file->segments()) {
    KESA_ASSIGN_OR_RETURN(Bytes bytes, file->read_segment(e.segment_id));
    if (bytes != segment_bytes(e.segment_id, bytes.size())) {
      return Error::index_corrupted("segment " + std::to_string(e.segment_id) + " bytes differ");
    }
    state.segments.push_back({e.segment_id, bytes.size()});
  }
  state.metadata = file->metadata();
  return state;
}

// After recovery the file must take further commits without disturbing what it holds.
void expect_commits_after_recovery(FileSystem& fs, State state) {
  {
    auto file = SingleFile::open(fs, kPath);
    ASSERT_TRUE(file.ok()) << file.error().display();
    ASSERT_TRUE((*file)->write_segment(99, segment_bytes(99, 70000)).ok());
    (*file)->set_metadata(text("after"));
    ASSERT_TRUE((*file)->commit().ok());
    ASSERT_TRUE((*file)->write_segment(100, segment_bytes(100, 300000)).ok());  // never committed
  }
  state.segments.push_back({99, 70000});
  state.metadata = text("after");
  auto reread = read_state(fs);
  ASSERT_TRUE(reread.ok()) << reread.error().display();
  EXPECT_EQ(*reread, state);
}

// Index of `state` in `expected`, or -1.
int find_state(const std::vector<State>& expected, const State& state) {
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == state) return static_cast<int>(i);
  }
  return -1;
}

uint64_t workload_operations() {
  FaultFileSystem fs;
  auto file = std::move(SingleFile::create(fs, kPath)).value();
  const uint64_t base = fs.operation_count();
  for (auto& [action, commits] : actions()) EXPECT_TRUE(action(*file).ok());
  return fs.operation_count() - base;
}

TEST(SingleFileCrashTest, PowerLossAtEveryOperationLeavesACompleteCommit) {
  const std::vector<State> expected = expected_states();
  const uint64_t total = workload_operations();
  ASSERT_GT(total, 20u);
  std::mt19937_64 rng(7);
  for (uint64_t k = 0; k <= total; ++k) {
    SCOPED_TRACE("power lost at operation " + std::to_string(k));
    FaultFileSystem fs;
    auto file = std::move(SingleFile::create(fs, kPath)).value();
    fs.power_off_at(fs.operation_count() + k);
    size_t commits = 0;
    for (auto& [action, ends_commit] : actions()) {
      if (!action(*file).ok()) break;
      if (ends_commit) ++commits;
    }
    file.reset();
    for (const FaultFileSystem::Image& image : fs.crash_images(kPath, rng)) {
      ASSERT_TRUE(image.has_value());
      FaultFileSystem after;
      after.set_contents(kPath, *image);
      auto state = read_state(after);
      ASSERT_TRUE(state.ok()) << state.error().display();
      const int found = find_state(expected, *state);
      ASSERT_TRUE(found == static_cast<int>(commits) || found == static_cast<int>(commits) + 1)
          << "opened at commit " << found << " after " << commits << " completed commits";
      expect_commits_after_recovery(after, *state);
    }
  }
}

// The other root's commit must stay whole while it is the fallback: blocks a commit frees are
// not written before the next commit is durable. At every point of the workload (and with the
// file reopened after each commit, so that the blocks only the other root uses are found at
// open), damaging the active directory must open the commit before it, every segment intact.
TEST(SingleFileCrashTest, DamagedActiveDirectoryAtEveryPointOpensThePreviousCommitWhole) {
  const std::vector<State> expected = expected_states();
  const uint64_t total = workload_operations();
  std::mt19937_64 rng(23);
  for (bool reopen : {false, true}) {
    for (uint64_t k = 0; k <= total; ++k) {
      SCOPED_TRACE(std::string(reopen ? "reopened after each commit, " : "") +
                   "stopped at operation " + std::to_string(k));
      FaultFileSystem fs;
      auto file = std::move(SingleFile::create(fs, kPath)).value();
      fs.power_off_at(fs.operation_count() + k);
      for (auto& [action, ends_commit] : actions()) {
        if (!action(*file).ok()) break;
        if (ends_commit && reopen) {
          file.reset();
          auto reopened = SingleFile::open(fs, kPath);
          if (!reopened.ok()) break;
          file = std::move(reopened).value();
        }
      }
      file.reset();
      for (const FaultFileSystem::Image& image : fs.crash_images(kPath, rng, 1)) {
        ASSERT_TRUE(image.has_value());
        FaultFileSystem after;
        after.set_contents(kPath, *image);
        auto state = read_state(after);
        ASSERT_TRUE(state.ok()) << state.error().display();
        const int found = find_state(expected, *state);
        ASSERT_GE(found, 0);
        // The header the open repaired names the directory it used.
        auto header = read_header(*std::move(after.open_read_only(kPath)).value());
        ASSERT_TRUE(header.ok());
        if (found == 0) continue;  // nothing committed yet
        Bytes damaged = *after.contents(kPath);
        damaged[block_offset(header->roots[header->active].block) + 20] ^= 0x10;
        after.set_contents(kPath, damaged);
        auto previous = read_state(after);
        if (found == 1) {
          // The first commit has no other root to fall back to.
          ASSERT_FALSE(previous.ok());
          EXPECT_EQ(previous.error().kind(), ErrorKind::kIndexCorrupted);
          continue;
        }
        ASSERT_TRUE(previous.ok()) << "opened at commit " << found << ": "
                                   << previous.error().display();
        EXPECT_EQ(find_state(expected, *previous), found - 1);
        expect_commits_after_recovery(after, *previous);
      }
    }
  }
}

TEST(SingleFileCrashTest, EveryFailedOperationIsACleanErrorAndTheFileStaysUsable) {
  const std::vector<State> expected = expected_states();
  const uint64_t total = workload_operations();
  const Fault faults[] = {Fault::kEio, Fault::kEnospc, Fault::kShortWrite, Fault::kNoProgress};
  for (uint64_t k = 0; k < total; ++k) {
    for (Fault fault : faults) {
      SCOPED_TRACE("operation " + std::to_string(k) + " fault " +
                   std::to_string(static_cast<int>(fault)));
      FaultFileSystem fs;
      auto file = std::move(SingleFile::create(fs, kPath)).value();
      fs.fail_operation(fs.operation_count() + k, fault);
      size_t commits = 0;
      bool poisoned = false;
      for (auto& [action, ends_commit] : actions()) {
        auto done = action(*file);
        if (!done.ok()) {
          EXPECT_NE(fault, Fault::kShortWrite) << "short writes must be retried";
          EXPECT_EQ(done.error().kind(), ErrorKind::kIo) << done.error().display();
          if (fs.last_failure_was_sync()) {
            // The flush failed: the object refuses to go on; the file opens at either commit.
            poisoned = true;
            EXPECT_FALSE(file->commit().ok());
            auto state = read_state(fs);
            ASSERT_TRUE(state.ok()) << state.error().display();
            const int found = find_state(expected, *state);
            EXPECT_TRUE(found == static_cast<int>(commits) ||
                        found == static_cast<int>(commits) + 1)
                << "opened at commit " << found << " after " << commits;
            expect_commits_after_recovery(fs, *state);
            break;
          }
          // Anything else left the object as it was: the file opens at the last commit (or, when
          // the header write failed after reaching the file, at the one in flight), and retrying
          // the action goes on as if nothing had happened.
          auto state = read_state(fs);
          ASSERT_TRUE(state.ok()) << state.error().display();
          const int found = find_state(expected, *state);
          EXPECT_TRUE(found == static_cast<int>(commits) ||
                      (ends_commit && found == static_cast<int>(commits) + 1))
              << "opened at commit " << found << " after " << commits;
          done = action(*file);
          ASSERT_TRUE(done.ok()) << done.error().display();
        }
        if (ends_commit) ++commits;
      }
      if (poisoned) continue;
      file.reset();
      auto state = read_state(fs);
      ASSERT_TRUE(state.ok()) << state.error().display();
      EXPECT_EQ(*state, expected.back());
      expect_commits_after_recovery(fs, *state);
    }
  }
}

TEST(SingleFileCrashTest, FailedOperationsDuringOpenAreCleanErrors) {
  FaultFileSystem fs;
  {
    auto file = std::move(SingleFile::create(fs, kPath)).value();
    for (auto& [action, commits] : actions()) ASSERT_TRUE(action(*file).ok());
  }
  const uint64_t base = fs.operation_count();
  ASSERT_TRUE(SingleFile::open(fs, kPath).ok());
  const uint64_t open_operations = fs.operation_count() - base;
  for (uint64_t k = 0; k < open_operations; ++k) {
    fs.fail_operation(fs.operation_count() + k, Fault::kEio);
    auto file = SingleFile::open(fs, kPath);
    ASSERT_FALSE(file.ok());
    // Each failed operation is named with the file: opening it, or reading its header or its
    // directory.
    const std::string display = file.error().display();
    EXPECT_EQ(display.rfind("I/O error: ", 0), 0u) << display;
    EXPECT_NE(display.find(" /index.kesa: Input/output error (os error 5)"), std::string::npos)
        << display;
  }
  auto state = read_state(fs);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, expected_states().back());
}

}  // namespace
}  // namespace kesa
