// Opens arbitrary bytes as an inverted index component and walks every section, term and cursor
// (next, advance, positions, skip data). Every other input gives each positional list a skip
// index, so that its build and the cursors' jumps read the same untrusted bytes. Errors are
// expected; crashes, sanitizer reports and cursors that outrun their doc_freq are findings.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "kesa/segment/inverted_index.h"
#include "kesa/segment/skip_index.h"

namespace {

using kesa::InvertedIndexReader;
using kesa::NO_MORE_DOCS;

void fail_check(const char* what) {
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

#define CHECK(condition) \
  if (!(condition)) fail_check(#condition)

// Moves the cursor to its end with a mix of next() and advance() driven by `seed`.
template <typename Cursor>
void drive(Cursor& cursor, uint32_t seed) {
  uint32_t steps = 0;
  uint32_t previous = 0;
  bool first = true;
  for (uint32_t doc = cursor.next(); doc != NO_MORE_DOCS;) {
    CHECK(first || doc > previous);
    CHECK(++steps <= cursor.doc_freq());
    first = false;
    previous = doc;
    if constexpr (requires { cursor.positions(); }) {
      // Positions are checked when decoded: a bad one ends the cursor with an error.
      const auto positions = cursor.positions();
      CHECK(positions.size() == cursor.freq() || !cursor.status().ok());
    }
    if constexpr (requires { cursor.block_max_freq(); }) {
      CHECK(cursor.block_last_doc() >= doc);
      (void)cursor.block_max_freq();
      (void)cursor.find_block(doc + (seed & 0xFFF));
    }
    seed = seed * 1103515245u + 12345u;
    // Targets past the current document, saturated so that they never wrap below it.
    const uint64_t target = uint64_t{doc} + 1 + ((seed >> 8) & 0x3FF);
    doc = (seed >> 16) % 3 == 0
              ? cursor.advance(static_cast<uint32_t>(std::min<uint64_t>(target, NO_MORE_DOCS)))
              : cursor.next();
  }
  (void)cursor.status();
}

// The run-at-a-time paths of the bulk collectors: runs of documents, then a run of targets
// matched against a second cursor over the same list.
void drive_runs(const InvertedIndexReader& reader, const InvertedIndexReader::Section& section,
                const kesa::TermEntry& term, uint32_t seed) {
  auto first = reader.doc_postings(section, term);
  auto second = reader.doc_postings(section, term);
  if (!first.ok() || !first->has_value() || !second.ok() || !second->has_value()) return;
  kesa::DocPostingCursor& runs = **first;
  kesa::DocPostingCursor& matched = **second;
  uint32_t docs[128];
  uint32_t freqs[128];
  uint8_t present[128];
  uint64_t total = 0;
  for (size_t n; (n = runs.next_batch(docs, freqs, 1 + seed % 128)) > 0;) {
    total += n;
    CHECK(total <= runs.doc_freq());
    for (size_t i = 1; i < n; ++i) CHECK(docs[i] > docs[i - 1]);
    if (!matched.match_batch(docs, n, freqs, present)) break;
    seed = seed * 1103515245u + 12345u;
  }
  (void)runs.status();
  (void)matched.status();
  // A lone term's bulk collection: blocks of the skip index taken one by one, some passed over.
  auto skipped = reader.positional_postings(section, term);
  if (skipped.ok() && skipped->has_value() && (*skipped)->skip_index() != nullptr) {
    kesa::PositionalPostingCursor& cursor = **skipped;
    const uint32_t blocks = cursor.skip_index()->block_count();
    for (uint32_t b = 0; b < blocks; b += 1 + seed % 3) {
      cursor.seek_block(b);
      const size_t n = cursor.next_batch(docs, freqs, 128);
      CHECK(n <= 128);
      if (n == 0) break;
      CHECK(docs[n - 1] == cursor.skip_index()->block_last_doc(b));
    }
  }
  auto blocks = reader.block_postings(section, term);
  if (blocks.ok() && blocks->has_value()) {
    for (uint32_t b = 0; b < (*blocks)->block_count(); b += 1 + seed % 3) {
      if ((*blocks)->take_block(b, docs, freqs) == 0) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kesa::set_skip_index_min_docs(size % 2 == 0 ? 1 : 0);
  auto reader = InvertedIndexReader::open(std::span<const uint8_t>(data, size));
  if (!reader.ok()) return 0;
  uint32_t seed = static_cast<uint32_t>(size);
  for (const auto& section : reader->sections()) {
    (void)reader->norms_block(section.field_id);
    (void)reader->uniform_norm(section.field_id);
    const uint32_t count = section.dict.term_count();
    for (uint32_t i = 0; i < count; ++i) {
      auto entry = reader->term_at(section.field_id, i);
      if (!entry.ok()) continue;
      CHECK(entry->has_value());
      const kesa::TermEntry& term = **entry;
      (void)reader->seek_term(section.field_id, term.term);
      (void)reader->lower_bound(section.field_id, term.term);
      (void)reader->doc_freq(section.field_id, term.term);
      auto block = reader->block_postings(section, term);
      if (block.ok() && block->has_value()) {
        (void)(*block)->max_freq();
        drive(**block, seed + i);
      }
      auto positional = reader->positional_postings(section, term);
      if (positional.ok() && positional->has_value()) drive(**positional, seed + i);
      auto any = reader->doc_postings(section, term);
      if (any.ok() && any->has_value()) drive(**any, seed ^ i);
      drive_runs(*reader, section, term, seed + 7 * i);
    }
  }
  return 0;
}
