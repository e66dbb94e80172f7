/*
 * Builds inverted-index components with InvertedIndexWriter, reopens them with InvertedIndexReader
 * and checks per-field lookups, exact bytes, writer refusals and behaviour on damaged input.
 * FieldFixture holds the postings, and the writer receives only TermPostings views of them, so
 * each fixture must stay alive and unchanged until finish() has produced the bytes.
 * sample_component builds the two-section component most tests share. walk drives every reader
 * call over a component, and the corruption tests accept a failure only if it is an IndexCorrupted
 * error.
 */
#include "kesa/segment/inverted_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace kesa {
namespace {

// Owns the postings behind the TermPostings views handed to the writer.
struct FieldFixture {
  // Block postings per term; std::map keeps the terms sorted, and terms() then reverses them.
  std::map<std::string, std::vector<DocFreq>> block;
  // Position lists are kept apart from the DocPositions entries, and terms() attaches them.
  std::map<std::string, std::vector<std::vector<uint32_t>>> position_lists;
  std::map<std::string, std::vector<DocPositions>> positional;

  // Appends one document with its positions. Entries are matched to position lists by index, so
  // call it once per document, in increasing document order.
  void add_positional(const std::string& term, uint32_t doc, std::vector<uint32_t> positions) {
    position_lists[term].push_back(std::move(positions));
    // The positions view is left empty here and is filled in only by terms().
    positional[term].push_back({doc, {}});
  }
  // Views in reverse term order: the writer sorts.
  std::vector<TermPostings> terms() {
    std::vector<TermPostings> out;
    // Each term is inserted at the front, which reverses the map's ascending order, so the writer
    // gets descending terms and must sort them itself.
    for (auto& [term, docs] : block) out.insert(out.begin(), {term, docs, {}});
    for (auto& [term, docs] : positional) {
      auto& lists = position_lists[term];
      // Pairs the i-th document with the i-th list pushed by add_positional, so the views point
      // into position_lists as it stands when terms() is called.
      for (size_t i = 0; i < docs.size(); ++i) docs[i].positions = lists[i];
      // Positional terms end up ahead of all block terms in the result.
      out.insert(out.begin(), {term, {}, docs});
    }
    return out;
  }
};

// Norms handed to the writer for field 3; the reader must return these bytes unchanged.
const Bytes kNorms = {3, 1, 4, 1, 5};

// Field 0: keyword (block); field 1: none; field 3: text (positional) with norms.
Bytes sample_component() {
  FieldFixture keyword;
  // Field 0 gets three block terms, sorted as blue, common, red. common has 300 documents with
  // freqs cycling 1, 2, 3, more than one 128-posting block holds.
  keyword.block["red"] = {{0, 1}, {2, 1}};
  keyword.block["blue"] = {{1, 1}};
  for (uint32_t d = 0; d < 300; ++d) keyword.block["common"].push_back({d, d % 3 + 1});
  FieldFixture text;
  // Positions need not increase: {9, 3} goes backwards and {7, 7} repeats, and the positional
  // encoding accepts both.
  text.add_positional("quick", 0, {2, 5});
  text.add_positional("quick", 4, {7, 7});
  text.add_positional("fox", 1, {9, 3});
  InvertedIndexWriter writer;
  auto keyword_terms = keyword.terms();
  auto text_terms = text.terms();
  // Field ids must increase from one add_field call to the next. Field 1 is never added, so the
  // reader has a gap to report as missing.
  EXPECT_TRUE(writer.add_field(0, false, keyword_terms).ok());
  EXPECT_TRUE(writer.add_field(3, true, text_terms, kNorms).ok());
  return writer.finish();
}

TEST(InvertedIndex, ExactBytesOfOneSection) {
  FieldFixture f;
  f.block["k"] = {{2, 1}};
  auto terms = f.terms();
  InvertedIndexWriter writer;
  ASSERT_TRUE(writer.add_field(7, false, terms).ok());
  // Layout: the section count, then per section its field id, a length-prefixed dictionary, a
  // length-prefixed postings area and a norms flag. The dictionary holds term count 1, term length
  // 1 and 'k', then zero bytes starting with the entry's 64-bit postings offset 0. The postings
  // form a block list: doc_freq 1, tag 2, one block, a skip entry with last_doc 2, max_freq 1 and
  // data length 2, then varint 2 (the doc delta from 0) and varint 1 (the freq).
  const Bytes expected = {
      1, 0,                                         // section_count
      7, 0,                                         // field_id
      19, 0, 0, 0,                                  // dict_length
      1, 0, 0, 0, 1, 0, 'k', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // dictionary
      17, 0, 0, 0,                                  // postings_length
      1, 0, 0, 0, 2, 1, 0, 2, 0, 0, 0, 1, 0, 2, 0, 2, 1,  // block list
      0,                                            // has_norms
  };
  EXPECT_EQ(writer.finish(), expected);
}

TEST(InvertedIndex, OperationsPerField) {
  const Bytes component = sample_component();
  auto reader = InvertedIndexReader::open(component);
  ASSERT_TRUE(reader.ok()) << reader.error().display();
  ASSERT_EQ(reader->sections().size(), 2u);

  // Field 0 has blue, common and red, and field 3 has fox and quick. Field 1 has no section, so
  // its count is absent rather than zero.
  EXPECT_EQ(reader->term_count(0), 3u);
  EXPECT_EQ(reader->term_count(3), 2u);
  EXPECT_FALSE(reader->term_count(1).has_value());
  // term_at indexes the dictionary in sorted order, so index 0 is the smallest term.
  auto first = reader->term_at(0, 0);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->term, "blue");

  struct Case {
    uint16_t field;
    std::string term;
    uint32_t doc_freq;
    bool block, positional;
  };
  // A missing term, a term of another field, and a field with no section (1) or never added (9)
  // all give doc_freq 0 and no cursor of any kind, without an error.
  const std::vector<Case> cases = {
      {0, "red", 2, true, false},      {0, "common", 300, true, false},
      {0, "green", 0, false, false},   {3, "quick", 2, false, true},
      {3, "fox", 1, false, true},      {3, "red", 0, false, false},
      {1, "red", 0, false, false},     {9, "quick", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.field) + " " + c.term);
    auto df = reader->doc_freq(c.field, c.term);
    ASSERT_TRUE(df.ok());
    EXPECT_EQ(*df, c.doc_freq);
    auto block = reader->block_postings(c.field, c.term);
    ASSERT_TRUE(block.ok());
    EXPECT_EQ(block->has_value(), c.block);
    auto positional = reader->positional_postings(c.field, c.term);
    ASSERT_TRUE(positional.ok());
    EXPECT_EQ(positional->has_value(), c.positional);
    auto any = reader->doc_postings(c.field, c.term);
    ASSERT_TRUE(any.ok());
    // doc_postings picks the cursor type from the list itself, so a cursor is present exactly when
    // the term has documents.
    ASSERT_EQ(any->has_value(), c.doc_freq > 0);
    if (c.doc_freq > 0) {
      EXPECT_EQ((*any)->is_block(), c.block);
    }
  }

  auto quick = reader->positional_postings(3, "quick");
  ASSERT_TRUE(quick.ok() && quick->has_value());
  PositionalPostingCursor& cursor = **quick;
  // quick occurs in documents 0 and 4, so advancing to 1 lands on 4.
  EXPECT_EQ(cursor.advance(1), 4u);
  auto positions = cursor.positions();
  EXPECT_EQ(std::vector<uint32_t>(positions.begin(), positions.end()),
            (std::vector<uint32_t>{7, 7}));

  auto norms = reader->norms_block(3);
  ASSERT_TRUE(norms.has_value());
  EXPECT_EQ(Bytes(norms->begin(), norms->end()), kNorms);
  // Only a section written with norms reports a norms block. A section without norms and a field
  // with no section both give nothing.
  EXPECT_FALSE(reader->norms_block(0).has_value());
  EXPECT_FALSE(reader->norms_block(1).has_value());

  // lower_bound gives the dictionary index of the first term not less than the key.
  auto at = reader->lower_bound(0, "c");
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, 1u);  // blue, [common], red
}

TEST(InvertedIndex, WriterLeavesOutWhatCannotBeIndexed) {
  FieldFixture f;
  // A term of exactly kMaxTermBytes is kept. A term one byte longer is dropped silently, and
  // add_field does not fail.
  const std::string longest(kMaxTermBytes, 'a');
  const std::string too_long(kMaxTermBytes + 1, 'b');
  f.block[longest] = {{0, 1}};
  f.block[too_long] = {{0, 1}};
  // A term with no postings is dropped as well.
  f.block["empty postings"] = {};
  auto terms = f.terms();
  InvertedIndexWriter writer;
  ASSERT_TRUE(writer.add_field(0, false, terms).ok());

  FieldFixture only_too_long;
  only_too_long.block[too_long] = {{1, 1}};
  auto skipped = only_too_long.terms();
  // The only term is too long, so the field has no terms left. add_field still succeeds, and
  // neither a section nor the norms are written.
  ASSERT_TRUE(writer.add_field(1, false, skipped, kNorms).ok());
  EXPECT_EQ(writer.section_count(), 1u) << "a field without terms gets no section";

  const Bytes component = writer.finish();
  auto reader = InvertedIndexReader::open(component);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->term_count(0), 1u);
  auto df = reader->doc_freq(0, longest);
  ASSERT_TRUE(df.ok());
  EXPECT_EQ(*df, 1u);
  EXPECT_FALSE(reader->term_count(1).has_value());
}

TEST(InvertedIndex, WriterRefusalsAddNothing) {
  InvertedIndexWriter writer;
  FieldFixture good;
  good.block["a"] = {{0, 1}};
  auto good_terms = good.terms();
  ASSERT_TRUE(writer.add_field(5, false, good_terms).ok());
  // finish() is called here to snapshot the output, and the writer stays usable. Each refused
  // add_field below must leave the output byte for byte the same.
  const Bytes before = writer.finish();

  FieldFixture unsorted;
  unsorted.block["a"] = {{3, 1}, {1, 1}};
  auto unsorted_terms = unsorted.terms();
  // Two entries for the same term, both viewing good's postings.
  const std::vector<TermPostings> duplicate = {{"x", good.block["a"], {}},
                                               {"x", good.block["a"], {}}};
  struct Case {
    const char* name;
    uint16_t field_id;
    std::span<const TermPostings> terms;
  };
  // Field 5 repeats the id already added, and field 2 goes backwards. Field 6 would be accepted,
  // so the last two cases fail only because of their terms.
  for (const Case& c : {Case{"field id not increasing", 5, good_terms},
                        Case{"field id decreasing", 2, good_terms},
                        Case{"documents out of order", 6, unsorted_terms},
                        Case{"duplicate term", 6, duplicate}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(writer.add_field(c.field_id, false, c.terms).ok());
    EXPECT_EQ(writer.finish(), before);
  }
}

TEST(InvertedIndex, ShortPostingListCountsAsEmpty) {
  // One term whose list is cut to 4 bytes by the end of the postings area.
  FieldFixture f;
  f.block["a"] = {{0, 1}};
  f.block["b"] = {{0, 1}};
  auto terms = f.terms();
  InvertedIndexWriter writer;
  ASSERT_TRUE(writer.add_field(0, false, terms).ok());
  Bytes component = writer.finish();
  auto reader = InvertedIndexReader::open(component);
  ASSERT_TRUE(reader.ok());
  const auto& section = reader->sections()[0];
  const size_t area_length = section.postings.size();
  // Point "b" 4 bytes before the end of the area.
  auto b = reader->seek_term(0, "b");
  ASSERT_TRUE(b.ok() && b->has_value());
  const auto* term_bytes = reinterpret_cast<const uint8_t*>((*b)->term.data());
  // The term view points into component. Its single byte is directly followed by the entry's
  // 64-bit offset into the postings area, so that is where the patch goes.
  const size_t entry_offset_field = static_cast<size_t>(term_bytes - component.data()) + 1;
  // That leaves 4 bytes from the new offset to the end of the area, one short of the 5-byte list
  // header (doc_freq and tag).
  store_le<uint64_t>(component.data() + entry_offset_field, area_length - 4);

  // The reader is reopened because the bytes changed; the earlier reader's views are not used
  // again.
  reader = InvertedIndexReader::open(component);
  ASSERT_TRUE(reader.ok());
  auto df = reader->doc_freq(0, "b");
  ASSERT_TRUE(df.ok());
  // A list cut short this way reads as an empty list, not as corruption.
  EXPECT_EQ(*df, 0u);
  auto cursor = reader->doc_postings(0, "b");
  ASSERT_TRUE(cursor.ok());
  EXPECT_FALSE(cursor->has_value());
  auto block = reader->block_postings(0, "b");
  ASSERT_TRUE(block.ok());
  EXPECT_FALSE(block->has_value());
}

TEST(InvertedIndex, StructuralCorruption) {
  const Bytes good = sample_component();
  struct Case {
    const char* name;
    size_t offset;
    Bytes patch;
  };
  // Offset 0 holds the section count. Offset 4 holds the first section's dictionary length, which
  // comes after its 2-byte field id.
  const std::vector<Case> cases = {
      {"section_count beyond the bytes", 0, {0xFF, 0xFF}},
      {"dict_length beyond the component", 4, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    std::copy(c.patch.begin(), c.patch.end(), bytes.begin() + static_cast<long>(c.offset));
    auto reader = InvertedIndexReader::open(bytes);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().kind(), ErrorKind::kIndexCorrupted);
  }
  {
    // The second section's field_id, rewritten to the first one's.
    auto reader = InvertedIndexReader::open(good);
    ASSERT_TRUE(reader.ok());
    const auto& first = reader->sections()[0];
    Bytes bytes = good;
    // The first section has no norms, so only its one-byte norms flag lies between its postings
    // and the second section's field id.
    const size_t second = static_cast<size_t>(first.postings.data() - good.data()) +
                          first.postings.size() + 1;
    ASSERT_EQ(load_le<uint16_t>(bytes.data() + second), 3u);
    // Giving both sections field id 0 breaks the increasing field-id rule, and open must reject
    // that.
    store_le<uint16_t>(bytes.data() + second, 0);
    EXPECT_FALSE(InvertedIndexReader::open(bytes).ok());
  }
  Bytes trailing = good;
  trailing.push_back(0);
  // A component must end exactly where its last section ends.
  EXPECT_FALSE(InvertedIndexReader::open(trailing).ok());
  Bytes bad_norms_flag = good;
  // The last section carries norms. Its flag sits five bytes before the norms bytes, and 2 is not
  // an accepted flag value.
  bad_norms_flag[bad_norms_flag.size() - kNorms.size() - 5] = 2;
  EXPECT_FALSE(InvertedIndexReader::open(bad_norms_flag).ok());
  // An empty component is valid and has no sections.
  auto empty = InvertedIndexReader::open({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->sections().empty());
}

// Visits every section, term and cursor; returns the first error met. Everything it meets must
// be an IndexCorrupted error or a clean result; sanitizers catch any out-of-bounds read.
Result<void> walk(const InvertedIndexReader& reader, uint32_t seed) {
  std::mt19937 rng(seed);
  for (const auto& section : reader.sections()) {
    const uint32_t count = section.dict.term_count();
    for (uint32_t i = 0; i < count; ++i) {
      KESA_ASSIGN_OR_RETURN(auto entry, reader.term_at(section.field_id, i));
      if (!entry) return Error::io("term_at lost a term");
      // The results of seek_term and doc_freq are not checked; these calls only have to return
      // without crashing or producing another kind of error.
      KESA_ASSIGN_OR_RETURN(auto found, reader.seek_term(section.field_id, entry->term));
      (void)found;
      KESA_ASSIGN_OR_RETURN(uint32_t df, reader.doc_freq(section, *entry));
      (void)df;
      KESA_ASSIGN_OR_RETURN(auto any, reader.doc_postings(section, *entry));
      if (!any) continue;
      uint32_t steps = 0;
      for (uint32_t d = any->next(); d != NO_MORE_DOCS; d = any->next()) {
        // A cursor must never yield more documents than its list's doc_freq.
        if (++steps > any->doc_freq()) return Error::io("cursor ran past doc_freq");
        if (auto* positional = any->positional()) {
          if (positional->positions().size() != positional->freq()) {
            return Error::io("positions disagree with freq");
          }
        }
        // Random skips exercise advance on damaged lists. The result of advance is ignored, and
        // the loop carries on with next().
        if (rng() % 4 == 0) any->advance(d + rng() % 500);
      }
      // Corruption met while moving ends the cursor without a signal, so its status must be
      // checked after the loop.
      KESA_TRY(any->status());
    }
  }
  return {};
}

TEST(InvertedIndex, TruncatedOrFlippedBytesNeverCrash) {
  const Bytes good = sample_component();
  auto reader = InvertedIndexReader::open(good);
  ASSERT_TRUE(reader.ok());
  // The undamaged component must walk without any error.
  ASSERT_TRUE(walk(*reader, 1).ok());

  auto check = [](const Bytes& bytes, uint32_t seed) {
    auto opened = InvertedIndexReader::open(bytes);
    // Opening may fail, but only with IndexCorrupted; after a successful open, walk may fail only
    // the same way.
    if (!opened.ok()) {
      EXPECT_EQ(opened.error().kind(), ErrorKind::kIndexCorrupted) << opened.error().display();
      return;
    }
    auto walked = walk(*opened, seed);
    if (!walked.ok()) {
      EXPECT_EQ(walked.error().kind(), ErrorKind::kIndexCorrupted) << walked.error().display();
    }
  };
  // Every proper prefix is tried, starting from the empty one, which opens as a component with no
  // sections.
  for (size_t n = 0; n < good.size(); ++n) {
    check(Bytes(good.begin(), good.begin() + static_cast<long>(n)), static_cast<uint32_t>(n));
  }
  for (size_t i = 0; i < good.size(); ++i) {
    // Each byte is flipped with four masks: the low bit, the high bit, all bits and bit 4.
    for (uint8_t mask : {0x01, 0x80, 0xFF, 0x10}) {
      Bytes bytes = good;
      bytes[i] ^= mask;
      check(bytes, static_cast<uint32_t>(i));
    }
  }
}

}  // namespace
}  // namespace kesa
