/*
 * Builds segments from a mapping and JSON documents, then decodes the result to check what the
 * builder keeps for each field type. BuiltSegment does the whole path in its constructor. It
 * parses the mapping, adds the _id field and feeds every document to a SegmentBuilder. It then
 * finishes to bytes, decodes the header and opens the inverted index, columnar and doc store
 * readers over slices of those bytes. Its accessors (terms, postings, norms, column, source) read
 * back through these readers, so each test only lists documents and the values it expects.
 */
#include "kesa/segment/builder.h"

#include <gtest/gtest.h>

#include "kesa/core/json.h"
#include "kesa/segment/columnar.h"
#include "kesa/segment/doc_store.h"
#include "kesa/segment/format.h"
#include "kesa/segment/inverted_index.h"
#include "kesa/segment/norms.h"
#include "test_support.h"

namespace kesa {
namespace {

using testing::json;

// A segment built from a mapping and documents, decoded again for inspection.
class BuiltSegment {
 public:
  // id_counter is taken by value and handed to add_document, which advances it for each document
  // that needs a generated id; with the default 26 the first generated ids are "1a", "1b", "1c" in
  // hex.
  BuiltSegment(std::string_view mapping_json, const std::vector<std::string>& documents,
               uint64_t id_counter = 26) {
    auto mapping = parse_mapping(json(mapping_json));
    EXPECT_TRUE(mapping.ok());
    mapping_ = std::move(mapping).value();
    // The _id field is put into the mapping before the builder is made, so the builder sees it for
    // every document.
    mapping_.ensure_id_field();
    SegmentBuilder builder(9, mapping_, registry_);
    for (const std::string& document : documents) {
      auto cost = builder.add_document(json(document), id_counter);
      EXPECT_TRUE(cost.ok()) << document;
    }
    // Read before finish(); nested children count here as documents of their own, as
    // NestedChildrenFollowTheirParent shows.
    doc_count_ = builder.doc_count();
    auto bytes = builder.finish();
    EXPECT_TRUE(bytes.ok());
    bytes_ = std::move(bytes).value();
    auto header = decode_segment_header(bytes_);
    EXPECT_TRUE(header.ok());
    header_ = std::move(header).value();
    // The inverted index and columnar readers are opened only when the header lists their
    // components; the doc store entry is dereferenced without a check, so every segment built here
    // must have one.
    if (const ComponentEntry* entry = header_.find(ComponentType::kInvertedIndex)) {
      inverted_ = std::move(InvertedIndexReader::open(component(*entry))).value();
    }
    if (const ComponentEntry* entry = header_.find(ComponentType::kColumnar)) {
      columnar_ = std::move(ColumnarReader::open(component(*entry))).value();
    }
    doc_store_ = std::move(DocStoreReader::open(component(*header_.find(ComponentType::kDocStore))))
                     .value();
  }

  // lookup's result is dereferenced unchecked, so name must be a mapped field.
  uint16_t field(std::string_view name) const { return static_cast<uint16_t>(*mapping_.lookup(name)); }

  std::vector<std::string> terms(std::string_view name) const {
    std::vector<std::string> out;
    const uint16_t id = field(name);
    // A field without terms gives no count, and value_or(0) turns that into an empty list; terms
    // come back in stored order, which the tests expect to be byte-wise sorted.
    for (uint32_t i = 0; i < inverted_.term_count(id).value_or(0); ++i) {
      out.emplace_back((*inverted_.term_at(id, i))->term);
    }
    return out;
  }

  // (doc, freq, positions) of a term; positions only for text fields.
  std::vector<std::tuple<uint32_t, uint32_t, std::vector<uint32_t>>> postings(
      std::string_view name, std::string_view term) const {
    std::vector<std::tuple<uint32_t, uint32_t, std::vector<uint32_t>>> out;
    auto cursor = inverted_.doc_postings(field(name), term);
    EXPECT_TRUE(cursor.ok());
    // A failed lookup fails the test; a term the field does not have gives an empty list rather
    // than an error.
    if (!cursor.ok() || !cursor->has_value()) return out;
    DocPostingCursor& c = **cursor;
    while (c.next() != NO_MORE_DOCS) {
      std::vector<uint32_t> positions;
      // Only positional cursors carry positions, so keyword postings read back with an empty
      // position list.
      if (c.positional()) {
        auto span = c.positional()->positions();
        positions.assign(span.begin(), span.end());
      }
      out.emplace_back(c.doc(), c.freq(), positions);
    }
    return out;
  }

  std::vector<uint8_t> norms(std::string_view name) const {
    auto block = inverted_.norms_block(field(name));
    // A field without a norms block reads back as an empty vector, distinct from a list of zeros.
    if (!block) return {};
    auto parsed = parse_norms_block(*block);
    return std::vector<uint8_t>(parsed->norms.begin(), parsed->norms.end());
  }

  std::optional<Column> column(std::string_view name) const {
    // The outer result is dereferenced unchecked; the returned optional is empty when the field
    // has no column.
    return *columnar_.column(field(name));
  }

  // Both levels are dereferenced, so doc must be below the stored count.
  std::string source(uint32_t doc) const { return **doc_store_->get_source(doc); }

  const SegmentHeader& header() const { return header_; }
  uint32_t doc_count() const { return doc_count_; }

 private:
  // Every reader is opened over such a slice of bytes_, which is why bytes_ is kept as a member
  // for the object's whole life.
  std::span<const uint8_t> component(const ComponentEntry& entry) const {
    return std::span<const uint8_t>(bytes_).subspan(entry.offset, entry.length);
  }

  AnalyzerRegistry registry_;
  Mapping mapping_;
  Bytes bytes_;
  SegmentHeader header_;
  uint32_t doc_count_ = 0;
  InvertedIndexReader inverted_;
  ColumnarReader columnar_;
  std::unique_ptr<DocStoreReader> doc_store_;
};

using Postings = std::vector<std::tuple<uint32_t, uint32_t, std::vector<uint32_t>>>;

// Each non-object is refused with the same message, and neither the document count nor the id
// counter moves, so a rejected document consumes no generated id.
TEST(SegmentBuilder, RejectsNonObjectsAndAddsNothing) {
  Mapping mapping = default_mapping();
  mapping.ensure_id_field();
  AnalyzerRegistry registry;
  SegmentBuilder builder(1, mapping, registry);
  uint64_t counter = 0;
  for (const char* document : {"[1]", "\"text\"", "3", "null"}) {
    auto cost = builder.add_document(json(document), counter);
    ASSERT_FALSE(cost.ok());
    EXPECT_EQ(cost.error().display(), "invalid query: document must be a JSON object");
  }
  EXPECT_EQ(builder.doc_count(), 0u);
  EXPECT_EQ(counter, 0u);
}

// Documents 0, 1 and 3 have no string _id and draw 26, 27 and 28 from the counter, written "1a",
// "1b", "1c"; document 2 keeps "x" and draws nothing.
TEST(SegmentBuilder, IdsComeFromTheMemberOrTheCounterInHex) {
  BuiltSegment s(R"({"properties": {}})",
                 {R"({"a": 1})", R"({"a": 2})", R"({"_id": "x", "a": 3})", R"({"_id": 5})"});
  EXPECT_EQ(s.terms("_id"), (std::vector<std::string>{"1a", "1b", "1c", "5", "x"}));
  // {"_id": 5} gets a generated id and also indexes its member as a keyword token.
  EXPECT_EQ(s.postings("_id", "5"), (Postings{{3, 1, {}}}));
  EXPECT_EQ(s.postings("_id", "1c"), (Postings{{3, 1, {}}}));
  auto ids = s.column("_id");
  EXPECT_EQ(ids->get_string(0), "1a");
  EXPECT_EQ(ids->get_string(2), "x");
  EXPECT_EQ(ids->get_string(3), "1c");  // the document's id, not its member
  EXPECT_EQ(s.source(3), R"({"_id":5})");
  EXPECT_EQ(s.source(0), R"({"a":1})");  // a generated id is not written into the source
}

// Even with doc_values and index turned off in the mapping, _id keeps both its column and its
// postings.
TEST(SegmentBuilder, TheIdFieldKeepsItsColumnWhateverItsParameters) {
  BuiltSegment s(R"({"properties": {"_id": {"type": "keyword", "doc_values": false, "index": false}}})",
                 {R"({"_id": "a"})"});
  EXPECT_EQ(s.column("_id")->get_string(0), "a");
  EXPECT_EQ(s.postings("_id", "a").size(), 1u);
}

TEST(SegmentBuilder, KeywordIntegerAndTextValues) {
  BuiltSegment s(
      R"({"properties": {"k": {"type": "keyword"}, "n": {"type": "integer"},
                         "t": {"type": "text"}, "f": {"type": "double"}, "b": {"type": "boolean"}}})",
      {R"({"k": 42, "n": 3.7, "t": 12, "f": 2, "b": true})",
       R"({"k": {"o": 1}, "n": "3", "t": "The quick fox, the end", "f": "x", "b": 1})",
       R"({"k": "", "n": 18446744073709551615, "t": null, "k2": "unmapped"})",
       R"({"k": null, "n": -7})"});
  // Keyword terms sort byte-wise: the empty string, the number 42 as text, the null token, then
  // the object's compact JSON text.
  EXPECT_EQ(s.terms("k"), (std::vector<std::string>{"", "42", "null", R"({"o":1})"}));
  auto k = s.column("k");
  EXPECT_EQ(k->get_string(0), "42");
  EXPECT_EQ(k->get_string(1), R"({"o":1})");
  EXPECT_EQ(k->get_string(2), "");
  EXPECT_FALSE(k->has_value(3));  // null: a token, but no column value

  // Numbers keep their value (mended: 3.7 and 2^64 - 1 used to store 0, "3" nothing).
  auto n = s.column("n");
  // 3.7 truncates to 3 and the string "3" parses to 3; 18446744073709551615 does not fit a signed
  // 64-bit value and leaves no value.
  EXPECT_EQ(n->get_i64(0), 3);
  EXPECT_EQ(n->get_i64(1), 3);
  EXPECT_EQ(n->get_i64(2), std::nullopt);
  EXPECT_EQ(n->get_i64(3), -7);
  // The double field takes the integer 2 as 2.0 but the string "x" as no value; the boolean field
  // takes true but not the number 1.
  EXPECT_EQ(s.column("f")->get_f64(0), 2.0);
  EXPECT_EQ(s.column("f")->get_f64(1), std::nullopt);
  EXPECT_EQ(s.column("b")->get_bool(0), true);
  EXPECT_EQ(s.column("b")->get_bool(1), std::nullopt);

  EXPECT_EQ(s.terms("t"), (std::vector<std::string>{"end", "fox", "quick", "the"}));
  // Tokens are lowercased and punctuation dropped, so "The quick fox, the end" has "the" at
  // positions 0 and 3 of document 1.
  EXPECT_EQ(s.postings("t", "the"), (Postings{{1, 2, {0, 3}}}));
  // Text norms here equal the token count: 5 for document 1, and 0 for the number 12, for null and
  // for an absent member.
  EXPECT_EQ(s.norms("t"), (std::vector<uint8_t>{0, 5, 0, 0}));
  // keyword norms exist even though keyword fields have norms off by default
  EXPECT_EQ(s.norms("k"), (std::vector<uint8_t>{1, 1, 1, 1}));
}

// Each case is the column value a numeric field keeps for one member value, written as JSON;
// nullopt is no value.
TEST(SegmentBuilder, NumbersKeepTheirValue) {
  struct Case {
    const char* value;
    std::optional<int64_t> integer;
    std::optional<double> floating;
  };
  const Case cases[] = {
      {"3.7", 3, 3.7},
      {"-3.7", -3, -3.7},
      {"-0.5", 0, -0.5},
      {"\"7\"", 7, 7.0},
      {"\"-12\"", -12, -12.0},
      {"\"2.5\"", std::nullopt, 2.5},  // an integer field reads only integer text
      {"\"1e3\"", std::nullopt, 1000.0},
      {"\" 7\"", std::nullopt, std::nullopt},
      {"\"nan\"", std::nullopt, std::nullopt},
      {"\"\"", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"-9223372036854775808", INT64_MIN, -9223372036854775808.0},
      {"9.3e18", std::nullopt, 9.3e18},
      {"-9.3e18", std::nullopt, -9.3e18},
      {"\"99999999999999999999\"", std::nullopt, 1e20},
      {"true", std::nullopt, std::nullopt},
      {"{\"a\": 1}", std::nullopt, std::nullopt},
      {"[5, 6]", 5, 5.0},  // an array's first element
      {"[\"8\"]", 8, 8.0},
      {"[]", std::nullopt, std::nullopt},
  };
  // Document i carries case i's value in all three fields, so the loop below can index cases by
  // document number.
  std::vector<std::string> documents;
  for (const Case& c : cases) {
    documents.push_back(std::string(R"({"i": )") + c.value + R"(, "l": )" + c.value +
                        R"(, "d": )" + c.value + "}");
  }
  BuiltSegment s(R"({"properties": {"i": {"type": "integer"}, "l": {"type": "long"},
                                    "d": {"type": "double"}}})",
                 documents);
  for (uint32_t doc = 0; doc < std::size(cases); ++doc) {
    const Case& c = cases[doc];
    EXPECT_EQ(s.column("i")->get_i64(doc), c.integer) << c.value;
    EXPECT_EQ(s.column("l")->get_i64(doc), c.integer) << c.value;
    EXPECT_EQ(s.column("d")->get_f64(doc), c.floating) << c.value;
  }
}

// Arrays are values, not one value (mended: a keyword array used to be the one term of its
// JSON text, and a text array gave no tokens).
TEST(SegmentBuilder, ArrayElementsAreValuesOfTheirOwn) {
  BuiltSegment s(
      R"({"properties": {
          "k": {"type": "keyword", "copy_to": ["all", "copy"], "fields": {"raw": {"type": "keyword"}}},
          "t": {"type": "text", "fields": {"raw": {"type": "keyword"}}},
          "all": {"type": "text"}, "copy": {"type": "keyword"},
          "ip": {"type": "ip"}, "b": {"type": "boolean"}, "day": {"type": "date"}}})",
      {R"({"k": ["x", "y", 3, true, null, ["n"], {"o": 1}], "t": ["quick fox", 7, "lazy dog"],
           "ip": ["nope", "10.0.0.2", "::1"], "b": [false, true], "day": ["2024-01-02", 0]})",
       R"({"k": [], "t": [], "ip": [], "b": []})",
       R"({"k": [["nested"], "z"], "t": ["", "one"]})"});
  // Scalars x, y, 3, true and null each become a term; the inner array ["n"] and the object give
  // none, and document 2 adds only "z", its inner array skipped.
  EXPECT_EQ(s.terms("k"), (std::vector<std::string>{"3", "null", "true", "x", "y", "z"}));
  EXPECT_EQ(s.postings("k", "y"), (Postings{{0, 1, {}}}));
  // Norms count values: five scalars in document 0, none for the empty array, one for "z".
  EXPECT_EQ(s.norms("k"), (std::vector<uint8_t>{5, 0, 1}));
  auto k = s.column("k");
  EXPECT_EQ(k->get_string(0), "x");
  EXPECT_FALSE(k->has_value(1));  // an empty array has no first element
  EXPECT_FALSE(k->has_value(2));  // nor a scalar one
  EXPECT_EQ(s.terms("k.raw"), s.terms("k"));
  EXPECT_EQ(s.column("k.raw")->get_string(0), "x");
  EXPECT_EQ(s.terms("copy"), s.terms("k"));

  // Elements stay 100 positions apart; non-string elements of a text field give nothing.
  EXPECT_EQ(s.postings("t", "quick"), (Postings{{0, 1, {0}}}));
  EXPECT_EQ(s.postings("t", "fox"), (Postings{{0, 1, {1}}}));
  // lazy sits at 102: "quick fox" took 0 and 1, so the next start is 2, and a new string element
  // begins 100 further on; the number 7 in between adds neither tokens nor a gap.
  EXPECT_EQ(s.postings("t", "lazy"), (Postings{{0, 1, {102}}}));
  EXPECT_EQ(s.postings("t", "dog"), (Postings{{0, 1, {103}}}));
  // The empty first string yields no token but still moves the next element to 0 + 100.
  EXPECT_EQ(s.postings("t", "one"), (Postings{{2, 1, {100}}}));
  EXPECT_EQ(s.norms("t"), (std::vector<uint8_t>{4, 0, 1}));
  // The keyword subfield keeps each scalar whole as one term, including 7 as text and the empty
  // string.
  EXPECT_EQ(s.terms("t.raw"), (std::vector<std::string>{"", "7", "lazy dog", "one", "quick fox"}));
  // A copy into a text field analyses every scalar element as text.
  EXPECT_EQ(s.terms("all"), (std::vector<std::string>{"3", "null", "true", "x", "y", "z"}));
  // Copied elements are separate values too: x takes position 0 and y takes 1 + 100 = 101.
  EXPECT_EQ(s.postings("all", "y"), (Postings{{0, 1, {101}}}));

  // Text that is no address is left out of the terms, while the IPv6 "::1" is kept.
  EXPECT_EQ(s.terms("ip"), (std::vector<std::string>{"10.0.0.2", "::1"}));
  EXPECT_FALSE(s.column("ip")->has_value(0));  // the first element is no address
  EXPECT_EQ(s.column("b")->get_bool(0), false);
  EXPECT_FALSE(s.column("b")->has_value(1));
  // Only the first element, "2024-01-02", reaches the column, as milliseconds since the epoch.
  EXPECT_EQ(s.column("day")->get_i64(0), 1704153600000);
}

TEST(SegmentBuilder, LengthListsAndColumnsHoldOneEntryPerDocument) {
  BuiltSegment s(R"({"properties": {"k": {"type": "keyword"}, "n": {"type": "long"},
                                    "t": {"type": "text"}}})",
                 {R"({"t": "a"})", R"({"n": 4, "t": "b"})", R"({"k": "z"})"});
  // Every field has an entry for every document, 0 where the field is absent, so these lists stay
  // aligned with document numbers.
  EXPECT_EQ(s.norms("k"), (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(s.norms("t"), (std::vector<uint8_t>{1, 1, 0}));
  auto n = s.column("n");
  EXPECT_EQ(n->value_count(), 3u);
  EXPECT_FALSE(n->has_value(0));
  EXPECT_EQ(n->get_i64(1), 4);
  EXPECT_FALSE(n->has_value(2));
  // With a single present value the column takes the constant encoding, while value_count still
  // counts all three documents.
  EXPECT_EQ(n->encoding(), ColumnEncoding::kConstI64);
}

TEST(SegmentBuilder, CopyToAndMultiFieldsMergeIntoOneTokenListPerField) {
  BuiltSegment s(R"({"properties": {
      "title": {"type": "text", "copy_to": ["all", "tags"], "fields": {"raw": {"type": "keyword"}}},
      "body": {"type": "text", "copy_to": "all"},
      "all": {"type": "text"}, "tags": {"type": "keyword"}}})",
                 {R"({"title": "Red Fox", "body": "red dog", "all": "own words"})"});
  // Keyword subfields and keyword copies keep the original case and the whole string.
  EXPECT_EQ(s.terms("title.raw"), std::vector<std::string>{"Red Fox"});
  EXPECT_EQ(s.column("title.raw")->get_string(0), "Red Fox");
  EXPECT_EQ(s.terms("tags"), std::vector<std::string>{"Red Fox"});
  // "all" receives its own value, then body's and title's copies (members in key order),
  // each list continuing the positions of the previous one.
  EXPECT_EQ(s.postings("all", "own"), (Postings{{0, 1, {0}}}));
  // After "own words" took 0 and 1, body's copy gives red at 2 and title's copy gives red at 4;
  // unlike array elements, these copies add no 100-position gap.
  EXPECT_EQ(s.postings("all", "red"), (Postings{{0, 2, {2, 4}}}));
  EXPECT_EQ(s.postings("all", "dog"), (Postings{{0, 1, {3}}}));
  EXPECT_EQ(s.postings("all", "fox"), (Postings{{0, 1, {5}}}));
  // Six tokens in all: two of its own and two from each copy.
  EXPECT_EQ(s.norms("all"), std::vector<uint8_t>{6});
}

TEST(SegmentBuilder, NestedChildrenFollowTheirParent) {
  BuiltSegment s(R"({"properties": {"c": {"type": "nested"}, "c.who": {"type": "keyword"},
                                    "c.say": {"type": "text"}, "x": {"type": "keyword"}}})",
                 {R"({"x": "p", "c": [{"who": "ann", "say": "hi there"}, 7, {"who": "bob"}]})",
                  R"({"x": "q"})"});
  // Two roots plus two children: ann and bob become documents 1 and 2, the scalar 7 in the array
  // makes no child, and the second root moves to 3.
  EXPECT_EQ(s.doc_count(), 4u);
  ASSERT_TRUE(s.header().root_bitmap.has_value());
  const RootBitmap& roots = *s.header().root_bitmap;
  EXPECT_EQ(roots.bit_count, 4u);
  EXPECT_TRUE(roots.is_root(0));
  EXPECT_FALSE(roots.is_root(1));
  EXPECT_FALSE(roots.is_root(2));
  EXPECT_TRUE(roots.is_root(3));
  // Child documents store an empty object as their source.
  EXPECT_EQ(s.source(1), "{}");
  EXPECT_EQ(s.source(2), "{}");
  EXPECT_EQ(s.postings("c.who", "ann"), (Postings{{1, 1, {}}}));
  EXPECT_EQ(s.postings("c.who", "bob"), (Postings{{2, 1, {}}}));
  // Positions in a child's text start at 0 within that child.
  EXPECT_EQ(s.postings("c.say", "there"), (Postings{{1, 1, {1}}}));
  EXPECT_EQ(s.postings("x", "q"), (Postings{{3, 1, {}}}));
  EXPECT_FALSE(s.column("x")->has_value(1));
}

TEST(SegmentBuilder, DatesIpsAndTokenCounts) {
  BuiltSegment s(R"({"properties": {"d": {"type": "date"}, "ip": {"type": "ip"},
                                    "tc": {"type": "token_count"}}})",
                 {R"({"d": "2024-02-29T12:30:00Z", "ip": " 10.0.0.1/8", "tc": "one two three"})",
                  R"({"d": 1700000000000, "ip": "2001:DB8::1", "tc": 5})",
                  R"({"d": "someday", "ip": "nope"})"});
  auto d = s.column("d");
  // The string is turned into milliseconds since the epoch; a number is kept as given, and
  // unparsable text leaves no value.
  EXPECT_EQ(d->get_i64(0), 1709209800000);
  EXPECT_EQ(d->get_i64(1), 1700000000000);
  EXPECT_FALSE(d->has_value(2));
  // Addresses are trimmed, lose a /prefix suffix, and IPv6 text is lowercased.
  EXPECT_EQ(s.terms("ip"), (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
  // An IPv4 address goes into the integer column as its 32-bit value; the IPv6 address has no
  // column value.
  EXPECT_EQ(s.column("ip")->get_i64(0), 0x0A000001);
  EXPECT_FALSE(s.column("ip")->has_value(1));
  // A string counts its tokens, three here; the number 5 gives 0.
  EXPECT_EQ(s.column("tc")->get_i64(0), 3);
  EXPECT_EQ(s.column("tc")->get_i64(1), 0);
}

TEST(SegmentBuilder, OnlyTheDocStoreWhenNothingIsIndexed) {
  BuiltSegment s(R"({"properties": {"t": {"type": "text", "index": false}}})",
                 {R"({"t": "words"})"});
  // The _id field still produces a term and a column.
  EXPECT_EQ(s.header().components.size(), 3u);
  EXPECT_EQ(s.terms("t"), std::vector<std::string>{});
  // The header still lists two fields, and the first record has the store and norms flags but not
  // the index flag.
  EXPECT_EQ(s.header().fields.size(), 2u);
  EXPECT_EQ(s.header().fields[0].flags, kFieldFlagStore | kFieldFlagNorms);
}

TEST(SegmentBuilder, OverlongTermsAreSkippedButTheDocumentIsStored) {
  const std::string big(70000, 'x');
  BuiltSegment s(R"({"properties": {"k": {"type": "keyword"}}})",
                 {R"({"k": ")" + big + R"("})", R"({"k": "small"})"});
  // The 70000-byte term is dropped from both postings and column, yet the document itself is kept.
  EXPECT_EQ(s.terms("k"), std::vector<std::string>{"small"});
  EXPECT_FALSE(s.column("k")->has_value(0));
  // The stored source is the compact {"k":"..."}: eight bytes around the value.
  EXPECT_EQ(s.source(0).size(), big.size() + 8);
}

}  // namespace
}  // namespace kesa
