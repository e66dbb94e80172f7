/*
 * Tests positional skip indexes, frequency copies and the skip index cache against random
 * positional posting lists whose expected contents are kept in a model. random_list makes a model,
 * encode turns it into list bytes, and open_cursor opens a cursor on those bytes with or without a
 * skip index. Two cursors, one walking the list and one using the skip index, must agree step by
 * step, and each skip entry must match what a walk over its 128 documents finds. Corrupt lists
 * must fail to build, and the cache must share indexes it has built and evict the least recently
 * used ones.
 */
#include "kesa/segment/skip_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kesa/segment/frequency_copy.h"
#include "kesa/segment/norms.h"
#include "kesa/segment/postings.h"

namespace kesa {
namespace {

// One document of the model; its frequency is positions.size().
struct ModelDoc {
  uint32_t doc;
  std::vector<uint32_t> positions;
};

// A random positional list: gaps mostly small with some long runs of absent documents, the
// first document sometimes 0, frequencies mostly 1 with a tail of larger ones.
std::vector<ModelDoc> random_list(std::mt19937& rng, uint32_t n) {
  std::vector<ModelDoc> model;
  // The first document is 0 in about a third of lists; otherwise it is drawn from 0 to 49, which
  // can also be 0.
  uint32_t doc = rng() % 3 == 0 ? 0 : rng() % 50;
  for (uint32_t i = 0; i < n; ++i) {
    ModelDoc d{doc, {}};
    // Seven documents in eight have frequency 1; the rest have from 1 to 40.
    const uint32_t freq = rng() % 8 == 0 ? 1 + rng() % 40 : 1;
    uint32_t position = rng() % 20;
    for (uint32_t k = 0; k < freq; ++k) {
      d.positions.push_back(position);
      position += 1 + rng() % 300;  // deltas of one and two bytes
    }
    model.push_back(std::move(d));
    // Each gap is at least 1, so document ids strictly increase; one gap in 16 is from 1 to 2000
    // long.
    doc += rng() % 16 == 0 ? 1 + rng() % 2000 : 1 + rng() % 6;
  }
  return model;
}

Bytes encode(const std::vector<ModelDoc>& model) {
  std::vector<DocPositions> docs;
  for (const ModelDoc& d : model) docs.push_back({d.doc, d.positions});
  Bytes out;
  EXPECT_TRUE(encode_positional_postings(docs, out).ok());
  return out;
}

// With a null skip index the cursor reads the list record by record, which serves as the reference
// walk.
PositionalPostingCursor open_cursor(const Bytes& list,
                                    std::shared_ptr<const PositionalSkipIndex> skip) {
  auto cursor = PositionalPostingCursor::open(list);
  EXPECT_TRUE(cursor.ok());
  cursor->attach_skip_index(std::move(skip));
  return std::move(cursor).value();
}

// Compares the document, the frequency and the full position list of both cursors at their current
// place.
void expect_same_place(PositionalPostingCursor& walked, PositionalPostingCursor& skipped) {
  ASSERT_EQ(walked.doc(), skipped.doc());
  ASSERT_EQ(walked.freq(), skipped.freq());
  const auto a = walked.positions();
  const auto b = skipped.positions();
  ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
}

TEST(SkipIndex, EntriesDescribeEveryBlockOfTheList) {
  std::mt19937 rng(7);
  for (uint32_t n : {1u, 127u, 128u, 129u, 256u, 1000u}) {
    SCOPED_TRACE(n);
    const auto model = random_list(rng, n);
    const Bytes list = encode(model);
    // Norm bytes for every document but the last ones, which read as length 0.
    std::vector<uint8_t> norms(model.back().doc);
    for (uint8_t& norm : norms) norm = static_cast<uint8_t>(1 + rng() % 200);
    auto index = PositionalSkipIndex::build(list, norms);
    ASSERT_TRUE(index.ok()) << index.error().display();
    // Blocks hold 128 documents, so 127 documents make one block and 129 make two.
    ASSERT_EQ(index->block_count(), (n + 127) / 128);

    auto cursor = open_cursor(list, nullptr);
    uint32_t list_max_freq = 0;
    uint32_t list_min_length = UINT32_MAX;
    for (uint32_t b = 0; b < index->block_count(); ++b) {
      const PositionalSkipEntry& entry = index->entry(b);
      // A block's stored offset is where the walk stands before reading that block's first
      // document.
      EXPECT_EQ(entry.offset, cursor.next_record_offset());
      uint32_t max_freq = 0;
      uint32_t min_length = UINT32_MAX;
      uint32_t last = 0;
      for (uint32_t i = b * 128; i < std::min(n, (b + 1) * 128); ++i) {
        last = cursor.next();
        max_freq = std::max(max_freq, cursor.freq());
        // Documents at or past the end of the norms array use norm byte 0.
        const uint8_t norm = last < norms.size() ? norms[last] : 0;
        min_length = std::min(min_length, decode_norm(norm));
      }
      EXPECT_EQ(entry.last_doc, last);
      EXPECT_EQ(entry.max_freq, max_freq);
      EXPECT_EQ(entry.min_length, min_length);
      list_max_freq = std::max(list_max_freq, max_freq);
      list_min_length = std::min(list_min_length, min_length);
    }
    EXPECT_EQ(index->max_freq(), list_max_freq);
    EXPECT_EQ(index->min_length(), list_min_length);
    // Asking for the last document of the block after the final one gives NO_MORE_DOCS.
    EXPECT_EQ(index->block_last_doc(index->block_count()), NO_MORE_DOCS);
  }
}

// The same list read by a plain cursor and by one with the skip index, moved by the same random
// mix of advance, next and match_batch: every step lands on the same document, frequency and
// positions, and both end together.
TEST(SkipIndex, CursorThroughTheIndexAgreesWithAWalk) {
  std::mt19937 rng(20261213);
  for (int round = 0; round < 60; ++round) {
    // The first six rounds use sizes just around one and two block boundaries; the other rounds
    // use random sizes up to 3000.
    const uint32_t n = round < 6 ? std::vector<uint32_t>{1, 127, 128, 129, 255, 257}[round]
                                 : 1 + rng() % 3000;
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << n << " documents");
    const auto model = random_list(rng, n);
    const Bytes list = encode(model);
    auto built = PositionalSkipIndex::build(list, {});
    ASSERT_TRUE(built.ok());
    auto index = std::make_shared<const PositionalSkipIndex>(std::move(built).value());
    auto walked = open_cursor(list, nullptr);
    auto skipped = open_cursor(list, index);
    const uint32_t last_doc = model.back().doc;
    // Some rounds take long strides (mostly across blocks), others short ones.
    const uint32_t stride = 1 + rng() % (round % 2 == 0 ? 5000 : 40);
    uint32_t target = 0;
    while (walked.doc() != NO_MORE_DOCS) {
      const uint32_t op = rng() % 10;
      if (op < 5) {
        target += rng() % stride;
        // One advance in 50 aims past the last document, so the cursors must run out together.
        if (rng() % 50 == 0) target = last_doc + 1 + rng() % 3;  // past the end
        ASSERT_EQ(walked.advance(target), skipped.advance(target)) << "advance " << target;
      } else if (op < 7) {
        ASSERT_EQ(walked.next(), skipped.next());
      } else {
        // A batch holds up to 16 rising targets; frequencies are compared only where both cursors
        // report the target as present.
        uint32_t targets[16];
        uint32_t freqs_a[16], freqs_b[16];
        uint8_t present_a[16], present_b[16];
        const size_t count = 1 + rng() % 16;
        for (size_t i = 0; i < count; ++i) {
          target += rng() % stride;
          targets[i] = target;
        }
        const bool more_a = walked.match_batch(targets, count, freqs_a, present_a);
        const bool more_b = skipped.match_batch(targets, count, freqs_b, present_b);
        ASSERT_EQ(more_a, more_b);
        for (size_t i = 0; i < count; ++i) {
          ASSERT_EQ(present_a[i], present_b[i]) << "target " << targets[i];
          if (present_a[i]) {
            ASSERT_EQ(freqs_a[i], freqs_b[i]);
          }
        }
      }
      expect_same_place(walked, skipped);
      // Raise target to the current document so later targets do not fall behind the cursors.
      target = std::max(target, walked.doc() == NO_MORE_DOCS ? target : walked.doc());
    }
    // The loop stops once the walk ends, so the skipping cursor must have ended at the same time.
    EXPECT_EQ(skipped.doc(), NO_MORE_DOCS);
    EXPECT_TRUE(walked.status().ok());
    EXPECT_TRUE(skipped.status().ok());
  }
}

TEST(SkipIndex, SeekBlockThenBatchReadsExactlyThatBlock) {
  std::mt19937 rng(3);
  // 700 documents make six blocks; the last block, block 5, holds 700 minus 640, that is 60
  // documents.
  const auto model = random_list(rng, 700);
  const Bytes list = encode(model);
  auto index = std::make_shared<const PositionalSkipIndex>(
      std::move(PositionalSkipIndex::build(list, {})).value());
  auto cursor = open_cursor(list, index);
  uint32_t docs[128], freqs[128];
  for (uint32_t block : {0u, 2u, 3u, 5u}) {
    SCOPED_TRACE(block);
    cursor.seek_block(block);
    const size_t n = cursor.next_batch(docs, freqs, 128);
    // A full block gives 128 documents and block 5 gives 60; the batch stops at the block's end.
    ASSERT_EQ(n, std::min<size_t>(128, 700 - block * 128));
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(docs[i], model[block * 128 + i].doc);
      ASSERT_EQ(freqs[i], model[block * 128 + i].positions.size());
    }
    // After the batch, the positions are those of the last document read.
    const auto positions = cursor.positions();
    EXPECT_TRUE(std::equal(positions.begin(), positions.end(),
                           model[block * 128 + n - 1].positions.begin(),
                           model[block * 128 + n - 1].positions.end()));
  }
  cursor.seek_block(6);  // past the last block
  EXPECT_EQ(cursor.doc(), NO_MORE_DOCS);
  EXPECT_EQ(cursor.next(), NO_MORE_DOCS);
}

struct CorruptList {
  const char* name;
  Bytes bytes;
};

// Damage anywhere in a list of 600 documents, even in blocks a search would jump over.
std::vector<CorruptList> corrupt_lists() {
  std::mt19937 rng(11);
  const Bytes list = encode(random_list(rng, 600));
  // Each damaged copy is made from the same 600-document list.
  Bytes truncated(list.begin(), list.end() - 3);
  Bytes doc_freq_too_large = list;
  // The first four bytes hold the document count; 601 claims one more document than the list
  // holds.
  store_le<uint32_t>(doc_freq_too_large.data(), 601);
  Bytes bad_varint = list;
  // Ten bytes of 0xFF are written between 40 and 30 bytes before the end.
  std::fill(bad_varint.end() - 40, bad_varint.end() - 30, uint8_t{0xFF});
  Bytes wrong_tag = list;
  wrong_tag[4] = 2;
  return {{"truncated", truncated},
          {"doc_freq too large", doc_freq_too_large},
          {"bad varint near the end", bad_varint},
          {"not a positional list", wrong_tag}};
}

// Corrupt bytes fail the build of the derived data with the corruption error instead of
// producing a skip index or a copy that hides them.
TEST(SkipIndex, CorruptListFailsTheBuild) {
  for (const CorruptList& c : corrupt_lists()) {
    SCOPED_TRACE(c.name);
    auto index = PositionalSkipIndex::build(c.bytes, {});
    ASSERT_FALSE(index.ok());
    EXPECT_EQ(index.error().kind(), ErrorKind::kIndexCorrupted) << index.error().display();
    auto copy = FrequencyCopy::build(c.bytes);
    ASSERT_FALSE(copy.ok());
    EXPECT_EQ(copy.error().kind(), ErrorKind::kIndexCorrupted) << copy.error().display();
  }
}

// The copy read with the block cursor gives the stored list's documents and frequencies, by
// next() and by advance() to random targets.
TEST(FrequencyCopy, ReadsLikeTheStoredList) {
  std::mt19937 rng(13);
  for (uint32_t n : {1u, 127u, 128u, 129u, 256u, 1000u, 5000u}) {
    SCOPED_TRACE(n);
    const auto model = random_list(rng, n);
    const Bytes list = encode(model);
    auto copy = FrequencyCopy::build(list);
    ASSERT_TRUE(copy.ok()) << copy.error().display();
    auto owned = std::make_shared<const FrequencyCopy>(std::move(copy).value());
    // The shared pointer passed with the list keeps the copy alive for as long as the cursor is
    // used.
    auto block = BlockPostingCursor::open(owned->list(), owned);
    ASSERT_TRUE(block.ok());
    ASSERT_EQ(block->doc_freq(), n);
    for (const ModelDoc& d : model) {
      ASSERT_EQ(block->next(), d.doc);
      ASSERT_EQ(block->freq(), d.positions.size());
    }
    EXPECT_EQ(block->next(), NO_MORE_DOCS);
    ASSERT_TRUE(block->status().ok());

    auto jumping = BlockPostingCursor::open(owned->list(), owned);
    auto walking = open_cursor(list, nullptr);
    // Targets rise by 1 to 700 until they pass the last document plus 10, so the final advances
    // run off the end of both lists.
    for (uint32_t target = rng() % 100; target < model.back().doc + 10;
         target += 1 + rng() % 700) {
      ASSERT_EQ(jumping->advance(target), walking.advance(target));
      if (walking.doc() != NO_MORE_DOCS) {
        ASSERT_EQ(jumping->freq(), walking.freq());
      }
    }
  }
}

TEST(SkipIndexCache, SharesBuiltIndexesAndDropsTheLeastRecentlyUsedBeyondItsBound) {
  std::mt19937 rng(5);
  std::vector<Bytes> lists;
  // 1280 documents make exactly 10 blocks of 128, so each of the four indexes should take about
  // the same memory.
  for (int i = 0; i < 4; ++i) lists.push_back(encode(random_list(rng, 1280)));  // 10 blocks each
  const size_t one = PositionalSkipIndex::build(lists[0], {})->memory_bytes();
  // A bound of two and a half indexes holds two of them but not three.
  SkipIndexCache cache(2 * one + one / 2);  // room for two

  auto a = cache.get(lists[0], {});
  auto b = cache.get(lists[1], {});
  ASSERT_TRUE(a.ok() && b.ok());
  // A hit returns the same shared index object, not a new build.
  EXPECT_EQ(cache.get(lists[0], {}).value(), *a) << "a hit returns the same index";
  // lists[1] is now the least recently used: the third list drops it, not lists[0].
  auto c = cache.get(lists[2], {});
  EXPECT_LE(cache.memory_bytes(), 2 * one + one / 2);
  EXPECT_EQ(cache.get(lists[0], {}).value(), *a);
  auto b_again = cache.get(lists[1], {});
  // After eviction a fresh index is built, so the pointer differs from the one held in b.
  EXPECT_NE(b_again.value(), *b) << "dropped, then built again";
  EXPECT_EQ((*b)->block_count(), 10u) << "a dropped index stays valid for its holders";

  // Dropping the last 5 bytes makes the list corrupt, so the build fails.
  Bytes corrupt(lists[3].begin(), lists[3].end() - 5);
  EXPECT_FALSE(cache.get(corrupt, {}).ok());
  EXPECT_FALSE(cache.get(corrupt, {}).ok()) << "errors are not cached";
}

}  // namespace
}  // namespace kesa
