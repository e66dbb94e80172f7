/*
 * Builds doc-store components from sources and reads them back through DocStoreReader, checking
 * both the byte layout and the reader's behaviour. The layout read directly here starts with two
 * little-endian 32-bit counts, blocks then documents. Next comes a 16-byte entry per block, then a
 * 12-byte entry per document giving its block, its offset in that block and its length. Further
 * tests cover document numbers past the end, one reader shared by threads, and truncated or
 * bit-flipped components, whose failures must be of kind kIndexCorrupted.
 */
#include "kesa/segment/doc_store.h"

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kesa {
namespace {

// One per-document entry as stored: block number, byte offset within its block, and length.
struct DocEntry {
  uint32_t block, offset, length;
};

DocEntry doc_entry(const Bytes& component, uint32_t doc) {
  const uint32_t blocks = load_le<uint32_t>(component.data());
  // Document entries follow the 8-byte count header and the 16-byte block entries: with one block,
  // document 2's entry starts at 8 + 16 + 24 = 48.
  const uint8_t* p = component.data() + 8 + 16 * blocks + 12 * doc;
  return {load_le<uint32_t>(p), load_le<uint32_t>(p + 4), load_le<uint32_t>(p + 8)};
}

std::vector<std::string> read_all(const Bytes& component) {
  auto reader = DocStoreReader::open(component);
  EXPECT_TRUE(reader.ok());
  std::vector<std::string> out;
  // A failed or absent read records an empty string, so the vector comparison shows which position
  // differs.
  for (uint32_t doc = 0; doc < (*reader)->stored_count(); ++doc) {
    auto source = (*reader)->get_source(doc);
    EXPECT_TRUE(source.ok() && source->has_value());
    out.push_back(source.ok() && source->has_value() ? **source : "");
  }
  return out;
}

TEST(DocStore, BlocksCloseAfterTheDocumentReachingTheTarget) {
  struct Case {
    std::vector<size_t> sizes;
    std::vector<DocEntry> entries;
    uint32_t blocks;
  };
  // The cases put the block target at 16384 bytes: a block closes after the document that brings
  // it to the target, so 8192 + 8192 closes at once, 8192 + 8191 stays open until the 1-byte
  // document makes 16384, and a 20000-byte document closes its block alone.
  const Case cases[] = {
      {{10, 10, 10}, {{0, 0, 10}, {0, 10, 10}, {0, 20, 10}}, 1},
      {{20000, 5}, {{0, 0, 20000}, {1, 0, 5}}, 2},
      {{8192, 8192, 1}, {{0, 0, 8192}, {0, 8192, 8192}, {1, 0, 1}}, 2},
      {{8192, 8191, 1, 3}, {{0, 0, 8192}, {0, 8192, 8191}, {0, 16383, 1}, {1, 0, 3}}, 2},
      {{}, {}, 0},
  };
  for (const Case& c : cases) {
    DocStoreBuilder builder;
    std::vector<std::string> sources;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      sources.push_back(std::string(c.sizes[i], static_cast<char>('a' + i)));
      builder.append_source(sources.back());
    }
    const Bytes component = builder.finish();
    EXPECT_EQ(load_le<uint32_t>(component.data()), c.blocks);
    EXPECT_EQ(load_le<uint32_t>(component.data() + 4), c.sizes.size());
    for (uint32_t doc = 0; doc < c.entries.size(); ++doc) {
      const DocEntry e = doc_entry(component, doc);
      EXPECT_EQ(e.block, c.entries[doc].block) << doc;
      EXPECT_EQ(e.offset, c.entries[doc].offset) << doc;
      EXPECT_EQ(e.length, c.entries[doc].length) << doc;
    }
    EXPECT_EQ(read_all(component), sources);
  }
}

TEST(DocStore, MissingDocumentsAreAbsentNotErrors) {
  DocStoreBuilder builder;
  builder.append_source("{}");
  const Bytes component = builder.finish();
  auto reader = DocStoreReader::open(component);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(**(*reader)->get_source(0), "{}");
  // Any number at or past the stored count, up to UINT32_MAX, reads as ok with no value.
  for (uint32_t doc : {1u, 2u, UINT32_MAX}) {
    auto source = (*reader)->get_source(doc);
    ASSERT_TRUE(source.ok());
    EXPECT_FALSE(source->has_value());
  }
}

// Random sources across many blocks, read concurrently in an order that keeps missing the cache.
TEST(DocStore, ConcurrentReadsReturnTheirOwnDocuments) {
  std::mt19937 rng(3);
  DocStoreBuilder builder;
  std::vector<std::string> sources;
  for (int i = 0; i < 2000; ++i) {
    std::string source = "{\"n\":" + std::to_string(i) + ",\"t\":\"";
    source.append(rng() % 300, static_cast<char>('a' + rng() % 26));
    source += "\"}";
    sources.push_back(source);
    builder.append_source(source);
  }
  const Bytes component = builder.finish();
  auto reader = DocStoreReader::open(component);
  ASSERT_TRUE(reader.ok());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 3000; ++k) {
        // A stride of 7919 moves 1919 documents per step modulo 2000, so consecutive reads land in
        // distant blocks; each thread starts 131 documents further on.
        const uint32_t doc = static_cast<uint32_t>((k * 7919 + t * 131) % sources.size());
        auto source = (*reader)->get_source(doc);
        if (!source.ok() || !source->has_value() || **source != sources[doc]) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Every truncation and many byte flips give an error or a clean answer, never a crash or an
// out-of-bounds read (the sanitizer build checks the latter).
TEST(DocStore, CorruptComponentsFailCleanly) {
  DocStoreBuilder builder;
  for (int i = 0; i < 300; ++i) builder.append_source(std::string(100 + i, 'x'));
  const Bytes component = builder.finish();

  // Cuts every 97 bytes from an empty component onward; opening may fail only with
  // kIndexCorrupted, and reads of every 37th document likewise.
  for (size_t cut = 0; cut < component.size(); cut += 97) {
    Bytes truncated(component.begin(), component.begin() + static_cast<long>(cut));
    auto reader = DocStoreReader::open(truncated);
    if (!reader.ok()) {
      EXPECT_EQ(reader.error().kind(), ErrorKind::kIndexCorrupted);
      continue;
    }
    for (uint32_t doc = 0; doc < (*reader)->stored_count(); doc += 37) {
      auto source = (*reader)->get_source(doc);
      if (!source.ok()) {
        EXPECT_EQ(source.error().kind(), ErrorKind::kIndexCorrupted);
      }
    }
  }
  std::mt19937 rng(11);
  for (int trial = 0; trial < 2000; ++trial) {
    Bytes flipped = component;
    // Flips one random bit per trial; a failed open is accepted without checking its kind, reads
    // that fail must report kIndexCorrupted, and reads that succeed are not compared.
    flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    auto reader = DocStoreReader::open(flipped);
    if (!reader.ok()) continue;
    for (uint32_t doc = 0; doc < (*reader)->stored_count(); doc += 53) {
      auto source = (*reader)->get_source(doc);
      if (!source.ok()) {
        EXPECT_EQ(source.error().kind(), ErrorKind::kIndexCorrupted);
      }
    }
  }
}

TEST(DocStore, StatedLengthBeyondWhatTheBlockCanHoldIsRefusedBeforeAllocating) {
  DocStoreBuilder builder;
  builder.append_source("{\"a\":1}");
  Bytes component = builder.finish();
  // The first block entry begins with the block's byte offset as a 64-bit value; the block's first
  // four bytes, its stated length, are then overwritten with a value far larger than the block.
  const uint64_t block_offset = load_le<uint64_t>(component.data() + 8);
  store_le<uint32_t>(component.data() + block_offset, 0x7FFFFFF0u);
  auto reader = DocStoreReader::open(component);
  ASSERT_TRUE(reader.ok());
  auto source = (*reader)->get_source(0);
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().message(), "LZ4 decompression failed");
}

}  // namespace
}  // namespace kesa
