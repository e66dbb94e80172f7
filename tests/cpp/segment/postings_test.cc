/*
 * Exercises the two posting-list formats through their writers and their readers:
 * BlockPostingCursor, PositionalPostingCursor and DocPostingCursor, which picks the type from the
 * list. Block lists carry a skip table; positional lists carry per-document positions. ModelDoc
 * vectors serve as the reference: the same model is encoded both ways, cursors are driven by next,
 * advance, next_batch and match_batch, and each result is compared with what the model predicts.
 * Other tests pin exact bytes and the header checks made at open. They also cover damage that only
 * shows while moving, which must end the cursor with an IndexCorrupted status.
 */
#include "kesa/segment/postings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace kesa {
namespace {

// A posting list as plain vectors: the reference the cursors are checked against.
struct ModelDoc {
  uint32_t doc;
  std::vector<uint32_t> positions;  // positional lists
  uint32_t freq;                    // block lists
};

// Keeps only doc and freq; the positions are ignored.
Bytes encode_block(const std::vector<ModelDoc>& model) {
  std::vector<DocFreq> postings;
  for (const ModelDoc& d : model) postings.push_back({d.doc, d.freq});
  Bytes out;
  EXPECT_TRUE(encode_block_postings(postings, out).ok());
  return out;
}

// Keeps only doc and positions; in the positional format the freq is the number of positions.
Bytes encode_positional(const std::vector<ModelDoc>& model) {
  std::vector<DocPositions> docs;
  for (const ModelDoc& d : model) docs.push_back({d.doc, d.positions});
  Bytes out;
  EXPECT_TRUE(encode_positional_postings(docs, out).ok());
  return out;
}

// Concatenates varints, for building expected byte strings.
Bytes varints(std::initializer_list<uint64_t> values) {
  Bytes out;
  for (uint64_t v : values) append_varint(out, v);
  return out;
}

// n documents at first, first + step, and so on, with freqs cycling 1 to 7.
std::vector<ModelDoc> docs_with_step(uint32_t n, uint32_t step, uint32_t first = 0) {
  std::vector<ModelDoc> model;
  for (uint32_t i = 0; i < n; ++i) model.push_back({first + i * step, {}, i % 7 + 1});
  return model;
}

TEST(BlockPostings, BlockCountAndSecondBlockDeltaFromFirstLastDoc) {
  struct Case {
    uint32_t docs;
    uint16_t block_count;
    uint32_t last_block_postings;
  };
  // With 128 postings per block, 128 documents fill one block, 129 spill a single posting into a
  // second block, and 257 need three blocks.
  for (const Case& c : {Case{1, 1, 1}, Case{127, 1, 127}, Case{128, 1, 128}, Case{129, 2, 1},
                        Case{256, 2, 128}, Case{257, 3, 1}}) {
    SCOPED_TRACE(c.docs);
    const auto model = docs_with_step(c.docs, 3, 5);
    const Bytes list = encode_block(model);
    // Header: the doc count as u32 at offset 0, tag 2 (block list) at offset 4, and the block
    // count as u16 at offset 5.
    EXPECT_EQ(load_le<uint32_t>(list.data()), c.docs);
    EXPECT_EQ(list[4], 2);
    EXPECT_EQ(load_le<uint16_t>(list.data() + 5), c.block_count);

    auto cursor = BlockPostingCursor::open(list);
    ASSERT_TRUE(cursor.ok()) << cursor.error().display();
    ASSERT_EQ(cursor->block_count(), c.block_count);
    EXPECT_EQ(cursor->block_posting_count(c.block_count - 1u), c.last_block_postings);
    // Data of block k starts at 7 + 8 x block_count + lengths of the blocks before it.
    size_t offset = 7 + 8 * size_t{c.block_count};
    for (uint32_t b = 0; b < c.block_count; ++b) {
      // Index of the block's last posting; the final block may be short.
      const uint32_t last = std::min<uint32_t>(c.docs, (b + 1) * 128) - 1;
      EXPECT_EQ(cursor->block_last_doc(b), model[last].doc);
      if (b > 0) {
        // The first posting's delta is taken from the previous block's last_doc.
        const uint32_t first = b * 128;
        const Bytes expected =
            varints({model[first].doc - model[first - 1].doc, model[first].freq});
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), list.begin() + offset));
      }
      // Each 8-byte skip entry ends with its block's data length, stored as u16 at byte 6.
      offset += load_le<uint16_t>(list.data() + 7 + 8 * b + 6);
    }
    // Block data follows the skip table with no gap, and nothing comes after the last block.
    EXPECT_EQ(offset, list.size());
  }
}

TEST(BlockPostings, ExactBytesOfOneSmallList) {
  const Bytes list = encode_block({{3, {}, 2}, {10, {}, 1}, {200, {}, 300}});
  // Header: 3 documents, tag 2 and one block, followed by the single skip entry.
  Bytes expected = {3, 0, 0, 0, 2, 1, 0};
  append_le<uint32_t>(expected, 200);  // last_doc
  append_le<uint16_t>(expected, 300);  // max_freq
  // Pairs of delta and freq: doc 3 is a delta of 3 from 0, then 10 - 3 = 7 and 200 - 10 = 190.
  const Bytes data = varints({3, 2, 7, 1, 190, 300});
  append_le<uint16_t>(expected, static_cast<uint16_t>(data.size()));
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(list, expected);
}

TEST(BlockPostings, LargeFrequencyIsExactWhileMaxFreqSaturates) {
  // The skip table's max_freq is 16 bits wide and saturates at 65535, while the 70000 in the block
  // data is read back exactly.
  const Bytes list = encode_block({{1, {}, 5}, {4, {}, 70000}, {9, {}, 3}});
  auto cursor = BlockPostingCursor::open(list);
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(cursor->block_max_freq(), 65535u);
  EXPECT_EQ(cursor->max_freq(), 65535u);
  EXPECT_EQ(cursor->advance(4), 4u);
  EXPECT_EQ(cursor->freq(), 70000u);
}

TEST(BlockPostings, WriterRefusesWhatTheFormatCannotHold) {
  // The leading byte shows that the writer appends to out and that a refusal leaves out untouched.
  Bytes out = {9};
  std::vector<DocFreq> too_many(size_t{kMaxBlockListDocs} + 1);
  for (uint32_t i = 0; i < too_many.size(); ++i) too_many[i] = {i, 1};
  EXPECT_FALSE(encode_block_postings(too_many, out).ok());
  EXPECT_EQ(out, Bytes{9}) << "nothing appended on failure";

  too_many.pop_back();
  // Exactly kMaxBlockListDocs documents fit, and they fill kMaxPostingBlocks blocks.
  ASSERT_TRUE(encode_block_postings(too_many, out).ok());
  // subspan(1) skips the leading 9.
  auto cursor = BlockPostingCursor::open(std::span(out).subspan(1));
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(cursor->block_count(), kMaxPostingBlocks);
  EXPECT_EQ(cursor->advance(kMaxBlockListDocs - 1), kMaxBlockListDocs - 1);
  EXPECT_EQ(cursor->next(), NO_MORE_DOCS);
  EXPECT_TRUE(cursor->status().ok());

  // Repeated and decreasing documents are refused, as is NO_MORE_DOCS itself, since cursors use it
  // as the end marker.
  for (const std::vector<DocFreq>& bad :
       {std::vector<DocFreq>{{5, 1}, {5, 1}}, std::vector<DocFreq>{{5, 1}, {4, 1}},
        std::vector<DocFreq>{{NO_MORE_DOCS, 1}}}) {
    EXPECT_FALSE(encode_block_postings(bad, out).ok());
  }
}

TEST(PositionalPostings, ExactBytesOfPositionDeltas) {
  struct Case {
    const char* name;
    std::vector<uint32_t> positions;
    Bytes deltas;
  };
  // Positions are stored as deltas modulo 2^32: 10 then 3 gives 3 - 10 = 0xFFFFFFF9, and
  // 0xFFFFFFFF then 0 gives 1.
  const std::vector<Case> cases = {
      {"increasing", {2, 5}, varints({2, 3})},
      {"same position twice", {4, 4}, varints({4, 0})},
      {"backwards wraps modulo 2^32", {10, 3}, varints({10, 0xFFFFFFF9u})},
      {"largest position", {0xFFFFFFFFu, 0}, varints({0xFFFFFFFFu, 1})},
      {"no positions", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes list = encode_positional({{7, c.positions, 0}});
    // Header: one document and tag 1 (positional list); then come the doc delta 7, the position
    // count and the deltas.
    Bytes expected = {1, 0, 0, 0, 1};
    append_varint(expected, 7);
    append_varint(expected, c.positions.size());
    expected.insert(expected.end(), c.deltas.begin(), c.deltas.end());
    EXPECT_EQ(list, expected);

    auto cursor = PositionalPostingCursor::open(list);
    ASSERT_TRUE(cursor.ok());
    EXPECT_EQ(cursor->next(), 7u);
    EXPECT_EQ(cursor->freq(), c.positions.size());
    auto positions = cursor->positions();
    EXPECT_EQ(std::vector<uint32_t>(positions.begin(), positions.end()), c.positions);
  }
}

TEST(Cursors, AdvanceStaysOnAReachedTargetAndEndsPastTheLast) {
  const std::vector<ModelDoc> model = {{0, {1}, 1}, {5, {2}, 1}, {9, {3, 4}, 2}};
  auto check = [](auto& cursor) {
    // advance(target) returns the first document at or after target, but never one before the
    // current document.
    EXPECT_EQ(cursor.advance(0), 0u) << "a fresh cursor moves to its first document";
    EXPECT_EQ(cursor.advance(0), 0u);
    EXPECT_EQ(cursor.advance(3), 5u);
    EXPECT_EQ(cursor.advance(5), 5u);
    EXPECT_EQ(cursor.advance(2), 5u) << "never moves backwards";
    EXPECT_EQ(cursor.next(), 9u);
    EXPECT_EQ(cursor.freq(), 2u);
    EXPECT_EQ(cursor.advance(10), NO_MORE_DOCS);
    // Once the cursor is exhausted, next keeps returning NO_MORE_DOCS and the status stays ok.
    EXPECT_EQ(cursor.next(), NO_MORE_DOCS);
    EXPECT_EQ(cursor.doc(), NO_MORE_DOCS);
    EXPECT_TRUE(cursor.status().ok());
  };
  const Bytes block_list = encode_block(model);
  const Bytes positional_list = encode_positional(model);
  auto block = BlockPostingCursor::open(block_list);
  ASSERT_TRUE(block.ok());
  check(*block);
  auto positional = PositionalPostingCursor::open(positional_list);
  ASSERT_TRUE(positional.ok());
  check(*positional);
}

TEST(Cursors, EmptyAndShortLists) {
  // A list written with no documents still has a header, so it opens as a cursor with doc_freq 0.
  for (const Bytes& list : {encode_block({}), encode_positional({})}) {
    auto cursor = DocPostingCursor::open(list);
    ASSERT_TRUE(cursor.ok());
    ASSERT_TRUE(cursor->has_value());
    EXPECT_EQ((*cursor)->doc_freq(), 0u);
    EXPECT_EQ((*cursor)->next(), NO_MORE_DOCS);
  }
  for (size_t n = 0; n < 5; ++n) {
    // Anything shorter than the 5-byte header (doc_freq and tag) is an absent list, whatever its
    // bytes are.
    const Bytes list(n, 1);
    auto header = read_posting_list_header(list);
    ASSERT_TRUE(header.ok());
    EXPECT_FALSE(header->has_value()) << "a list under 5 bytes counts as empty";
    auto cursor = DocPostingCursor::open(list);
    ASSERT_TRUE(cursor.ok());
    EXPECT_FALSE(cursor->has_value());
  }
}

TEST(Cursors, HeaderChecksBeforeAnyDecode) {
  struct Case {
    const char* name;
    Bytes list;
  };
  // 129 documents need two blocks, but the header is patched to claim one.
  Bytes block_count_mismatch = encode_block(docs_with_step(129, 1));
  store_le<uint16_t>(block_count_mismatch.data() + 5, 1);
  Bytes huge_doc_freq = encode_positional({{1, {1}, 0}});
  // A doc_freq far larger than the bytes that follow could hold.
  store_le<uint32_t>(huge_doc_freq.data(), 0xFFFFFFF0u);
  Bytes skip_table_truncated = encode_block(docs_with_step(300, 1));
  // 300 documents need three skip entries, but only two are kept.
  skip_table_truncated.resize(7 + 8 * 2);
  const std::vector<Case> cases = {
      {"unknown tag", {1, 0, 0, 0, 3, 0, 0}},
      {"block count truncated", {1, 0, 0, 0, 2, 1}},
      {"block count mismatch", block_count_mismatch},
      {"doc_freq beyond the bytes", huge_doc_freq},
      {"skip table truncated", skip_table_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cursor = DocPostingCursor::open(c.list);
    ASSERT_FALSE(cursor.ok());
    EXPECT_EQ(cursor.error().kind(), ErrorKind::kIndexCorrupted);
  }
  // The typed opens also refuse a list of the other kind.
  EXPECT_FALSE(BlockPostingCursor::open(encode_positional({{1, {1}, 0}})).ok());
  EXPECT_FALSE(PositionalPostingCursor::open(encode_block({{1, {}, 1}})).ok());
}

TEST(Cursors, CorruptionMetWhileMovingEndsTheCursorWithAnError) {
  struct Case {
    const char* name;
    Bytes list;
  };
  Bytes truncated_block = encode_block(docs_with_step(200, 2));
  // Cuts off the end of the last block's data, which the skip table still claims.
  truncated_block.resize(truncated_block.size() - 3);
  Bytes wrong_last_doc = encode_block(docs_with_step(10, 2));
  // The first skip entry's last_doc is set to 99, but that block ends at document 18.
  store_le<uint32_t>(wrong_last_doc.data() + 7, 99);
  Bytes truncated_positions = encode_positional({{1, {1, 2}, 0}, {3, {5, 6, 7}, 0}});
  truncated_positions.pop_back();
  // Bytes 0 to 4 are the header and bytes 5 to 7 encode document 1 with its single position, so
  // zeroing byte 8 makes the next document repeat document 1.
  Bytes zero_delta = encode_positional({{1, {1}, 0}, {3, {1}, 0}});
  zero_delta[8] = 0;  // the second document's delta
  const std::vector<Case> cases = {
      {"block data truncated", truncated_block},
      {"last_doc disagrees with the block", wrong_last_doc},
      {"positions truncated", truncated_positions},
      {"documents not increasing", zero_delta},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cursor = DocPostingCursor::open(c.list);
    // Each list passes the checks made at open; the damage only shows while moving.
    ASSERT_TRUE(cursor.ok()) << cursor.error().display();
    uint32_t steps = 0;
    while ((*cursor)->next() != NO_MORE_DOCS) ++steps;
    // The cursor must stop early instead of running on through the damaged data.
    EXPECT_LT(steps, 200u);
    auto status = (*cursor)->status();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::kIndexCorrupted);
    // A cursor that has met corruption stays at the end.
    EXPECT_EQ((*cursor)->next(), NO_MORE_DOCS);
  }
}

// Random lists and random next/advance sequences, compared with the model.
TEST(Cursors, AgreeWithANaiveModel) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    // Up to 300 documents, or up to 2000 every tenth round so that lists span many blocks.
    const uint32_t n = std::uniform_int_distribution<uint32_t>(0, round % 10 ? 300 : 2000)(rng);
    const uint32_t max_gap =
        std::uniform_int_distribution<uint32_t>(1, round % 3 ? 5000 : 5)(rng);
    std::vector<ModelDoc> model;
    uint64_t doc = std::uniform_int_distribution<uint32_t>(0, 3)(rng);
    // doc is 64-bit so that growth past the 32-bit range is caught; documents stay below
    // NO_MORE_DOCS - 1.
    for (uint32_t i = 0; i < n && doc < NO_MORE_DOCS - 1; ++i) {
      ModelDoc d{static_cast<uint32_t>(doc), {}, 0};
      // One posting in 50 gets a freq above 65535, to exercise the saturating skip max_freq.
      const uint32_t freq = rng() % 50 == 0 ? 70000 + rng() % 10 : 1 + rng() % 6;
      d.freq = freq;
      const uint32_t npos = rng() % 8 == 0 ? rng() % 40 : rng() % 5;
      for (uint32_t p = 0; p < npos; ++p) {
        d.positions.push_back(rng() % 4 == 0 ? rng() : rng() % 100);
      }
      model.push_back(d);
      doc += std::uniform_int_distribution<uint32_t>(1, max_gap)(rng);
    }
    const Bytes block_list = encode_block(model);
    const Bytes positional_list = encode_positional(model);
    auto block = BlockPostingCursor::open(block_list);
    auto positional = PositionalPostingCursor::open(positional_list);
    // The generic cursor reads one of the two lists, chosen at random.
    auto any = DocPostingCursor::open(rng() % 2 ? block_list : positional_list);
    ASSERT_TRUE(block.ok() && positional.ok() && any.ok() && any->has_value());
    DocPostingCursor& generic = **any;

    size_t at = 0;  // model index of the current document; model.size() when exhausted
    bool started = false;
    const uint32_t last = model.empty() ? 0 : model.back().doc;
    for (int step = 0; step < 400 && at <= model.size(); ++step) {
      const bool use_next = rng() % 3 == 0;
      uint32_t target = 0;
      if (use_next) {
        // On a fresh cursor, next goes to the first document; once past the end, it stays at the
        // end.
        at = started ? std::min(at + 1, model.size()) : 0;
      } else {
        const uint32_t base = started && at < model.size() ? model[at].doc : 0;
        const int kind = rng() % 4;
        // The target is at or just behind the current document, a little ahead, far ahead, or
        // anywhere up to 100 past the last document.
        target = kind == 0   ? base - std::min<uint32_t>(base, rng() % 3)  // at or behind
                 : kind == 1 ? base + rng() % 20
                 : kind == 2 ? base + rng() % 2000
                             : static_cast<uint32_t>(rng() % (uint64_t{last} + 100));
        // The model moves only when the cursor is fresh or behind the target. It then moves to the
        // first document not less than the target, searching from the current one.
        if (!started || (at < model.size() && model[at].doc < target)) {
          at = std::lower_bound(model.begin() + static_cast<long>(started ? at : 0), model.end(),
                                target, [](const ModelDoc& d, uint32_t t) { return d.doc < t; }) -
               model.begin();
        }
      }
      started = true;
      const uint32_t want = at < model.size() ? model[at].doc : NO_MORE_DOCS;
      const uint32_t got_block = use_next ? block->next() : block->advance(target);
      const uint32_t got_pos = use_next ? positional->next() : positional->advance(target);
      const uint32_t got_any = use_next ? generic.next() : generic.advance(target);
      ASSERT_EQ(got_block, want) << "round " << round << " step " << step;
      ASSERT_EQ(got_pos, want) << "round " << round << " step " << step;
      ASSERT_EQ(got_any, want) << "round " << round << " step " << step;
      if (at == model.size()) break;
      const ModelDoc& d = model[at];
      ASSERT_EQ(block->freq(), d.freq);
      ASSERT_EQ(positional->freq(), d.positions.size());
      // Positions are decoded only on some steps, so the cursors must also work when that decoding
      // is skipped.
      if (rng() % 2) {
        auto positions = positional->positions();
        ASSERT_EQ(std::vector<uint32_t>(positions.begin(), positions.end()), d.positions);
      }
      // The current block's skip entry describes the block holding the current posting.
      const size_t block_index = at / kPostingBlockSize;
      const size_t block_end = std::min(model.size(), (block_index + 1) * kPostingBlockSize);
      ASSERT_EQ(block->current_block(), block_index);
      ASSERT_EQ(block->block_last_doc(), model[block_end - 1].doc);
      uint32_t max_freq = 0;
      for (size_t i = block_index * kPostingBlockSize; i < block_end; ++i) {
        max_freq = std::max(max_freq, model[i].freq);
      }
      // The skip entry keeps the block's largest freq, capped at kMaxSkipFreq.
      ASSERT_EQ(block->block_max_freq(), std::min(max_freq, kMaxSkipFreq));
    }
    EXPECT_TRUE(block->status().ok());
    EXPECT_TRUE(positional->status().ok());
    EXPECT_TRUE(generic.status().ok());
  }
}

// Runs of documents taken with next_batch, mixed with single steps, give the model's documents
// in order, and leave the cursor on the last document of the run.
TEST(Cursors, BatchesAgreeWithTheModel) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const uint32_t n = static_cast<uint32_t>(rng() % 400);
    std::vector<ModelDoc> model;
    uint32_t doc = static_cast<uint32_t>(rng() % 3);
    for (uint32_t i = 0; i < n; ++i) {
      ModelDoc d{doc, {}, static_cast<uint32_t>(1 + rng() % 9)};
      // Every document gets at least one position, so positional freqs are never zero.
      const auto npos = static_cast<uint32_t>(rng() % 6 == 0 ? 9 + rng() % 60 : 1 + rng() % 3);
      for (uint32_t p = 0; p < npos; ++p) {
        d.positions.push_back(static_cast<uint32_t>(rng() % 3 ? rng() % 90 : rng()));
      }
      model.push_back(d);
      doc += static_cast<uint32_t>(1 + rng() % (round % 2 ? 3 : 3000));
    }
    // Block lists on every third round, positional lists otherwise.
    const Bytes list = round % 3 == 0 ? encode_block(model) : encode_positional(model);
    auto opened = DocPostingCursor::open(list);
    ASSERT_TRUE(opened.ok() && opened->has_value());
    DocPostingCursor& cursor = **opened;
    std::vector<uint32_t> docs(200), freqs(200);
    // at counts the documents consumed, so model[at - 1] is the current one.
    size_t at = 0;
    while (true) {
      if (rng() % 4 == 0) {
        const uint32_t got = cursor.next();
        if (at == model.size()) {
          ASSERT_EQ(got, NO_MORE_DOCS);
          break;
        }
        ASSERT_EQ(got, model[at].doc);
        ++at;
        continue;
      }
      if (rng() % 4 == 0) {
        // Increasing targets from the current document on, some held by the list, some not.
        const uint32_t from = at == 0 ? 0 : model[at - 1].doc;
        std::vector<uint32_t> targets;
        uint32_t target = from;
        for (size_t t = 1 + rng() % 20; t > 0; --t) {
          target += static_cast<uint32_t>(rng() % 8);
          targets.push_back(target);
        }
        std::vector<uint32_t> target_freqs(targets.size());
        std::vector<uint8_t> present(targets.size());
        // match_batch reports, for each target, whether the list holds it and with what freq, and
        // returns false once the list runs out.
        const bool more =
            cursor.match_batch(targets.data(), targets.size(), target_freqs.data(), present.data());
        // The model scan starts from the current document.
        size_t index = at == 0 ? 0 : at - 1;
        bool exhausted = false;
        for (size_t t = 0; t < targets.size(); ++t) {
          while (index < model.size() && model[index].doc < targets[t]) ++index;
          if (index == model.size()) {
            exhausted = true;
            ASSERT_FALSE(present[t]);
            continue;
          }
          ASSERT_EQ(present[t] != 0, model[index].doc == targets[t]) << "round " << round;
          if (present[t]) {
            const uint32_t freq = cursor.is_block()
                                      ? model[index].freq
                                      : static_cast<uint32_t>(model[index].positions.size());
            ASSERT_EQ(target_freqs[t], freq);
          }
        }
        ASSERT_EQ(more, !exhausted);
        if (exhausted) break;
        at = index + 1;
        // The cursor is left on the first document at or after the last target.
        ASSERT_EQ(cursor.doc(), model[index].doc);
        continue;
      }
      // Capacity is 1 a third of the time, and otherwise up to 200.
      const size_t capacity = rng() % 3 == 0 ? 1 : 1 + rng() % 200;
      // next_batch fills in up to capacity documents with their freqs, and returns 0 only when the
      // list is done.
      const size_t got = cursor.next_batch(docs.data(), freqs.data(), capacity);
      ASSERT_LE(got, capacity);
      if (at == model.size()) {
        ASSERT_EQ(got, 0u);
        break;
      }
      ASSERT_GT(got, 0u) << "round " << round;
      for (size_t i = 0; i < got; ++i, ++at) {
        ASSERT_EQ(docs[i], model[at].doc) << "round " << round;
        const uint32_t freq =
            cursor.is_block() ? model[at].freq : static_cast<uint32_t>(model[at].positions.size());
        ASSERT_EQ(freqs[i], freq);
      }
      // The cursor ends on the last document of the batch, and its positions are that document's.
      ASSERT_EQ(cursor.doc(), model[at - 1].doc);
      if (PositionalPostingCursor* positional = cursor.positional()) {
        auto positions = positional->positions();
        ASSERT_EQ(std::vector<uint32_t>(positions.begin(), positions.end()),
                  model[at - 1].positions);
      }
    }
    EXPECT_TRUE(cursor.status().ok());
  }
}

// Landing on a document only finds where its positions end; a position that is not a 32-bit
// varint is reported when the positions are decoded.
TEST(PositionalPostings, WidePositionIsReportedWhenDecoded) {
  // A hand-built list: doc_freq 1 and tag 1, then doc delta 4, one position, and a position varint
  // too wide for 32 bits.
  Bytes list = {0, 0, 0, 0, 1};
  store_le<uint32_t>(list.data(), 1);
  for (uint8_t b : {4, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}) list.push_back(b);  // 35 bits
  auto cursor = PositionalPostingCursor::open(list);
  ASSERT_TRUE(cursor.ok());
  // next only skips to the end of the positions, so the bad varint is not met yet.
  EXPECT_EQ(cursor->next(), 4u);
  // Decoding the positions yields none and sets the error status.
  EXPECT_TRUE(cursor->positions().empty());
  ASSERT_FALSE(cursor->status().ok());
  EXPECT_EQ(cursor->status().error().kind(), ErrorKind::kIndexCorrupted);
}

TEST(BlockPostings, FindBlockSearchesFromTheGivenBlockOn) {
  const auto model = docs_with_step(128 * 4, 10);  // last_docs 1270, 2550, 3830, 5110
  const Bytes list = encode_block(model);
  auto cursor = BlockPostingCursor::open(list);
  ASSERT_TRUE(cursor.ok());
  struct Case {
    uint32_t target, from, block;
  };
  // find_block returns the first block, at or after from, whose last_doc is not below target, or
  // the block count when target is past every block. A target in block 0 searched from block 2
  // therefore gives 2.
  for (const Case& c : {Case{0, 0, 0}, Case{1270, 0, 0}, Case{1271, 0, 1}, Case{3000, 0, 2},
                        Case{5110, 0, 3}, Case{5111, 0, 4}, Case{0, 2, 2}, Case{1271, 3, 3}}) {
    EXPECT_EQ(cursor->find_block(c.target, c.from), c.block) << c.target << " from " << c.from;
  }
}

}  // namespace
}  // namespace kesa
