// Analysis settings, registry building (names, types, parameters, messages) and the analyzer
// chain with offset correction.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "analysis_test_util.h"

namespace kesa {
namespace {

// Only the four known keys are read, and only when their values are objects; unknown keys such as
// "other" are dropped.
TEST(AnalysisSettings, ReadsOnlyObjectMapsAndRoundTrips) {
  Value analysis = parse_json(R"({"analyzer":{"a":{"tokenizer":"standard"}},
      "tokenizer":[1,2],"filter":{"f":{"type":"stop"}},"char_filter":"x","other":{"k":1}})")
                       .value();
  auto settings = AnalysisSettings::from_json(analysis);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->analyzer.size(), 1u);
  EXPECT_TRUE(settings->tokenizer.empty());  // an array gives an empty map, not an error
  EXPECT_TRUE(settings->char_filter.empty());
  EXPECT_EQ(settings->filter.size(), 1u);

  // to_json writes only non-empty maps, so the tokenizer and char_filter entries that were read as
  // empty and the unknown key are absent, and reading the result back gives equal settings.
  const Value persisted = settings->to_json();
  EXPECT_EQ(to_json(persisted), R"({"analyzer":{"a":{"tokenizer":"standard"}},)"
                                R"("filter":{"f":{"type":"stop"}}})");
  auto reread = AnalysisSettings::from_json(persisted);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(*reread, *settings);
  EXPECT_EQ(to_json(AnalysisSettings{}.to_json()), "{}");
}

// Each JSON value that is not an object fails with the same invalid_query error, whose display
// adds the "invalid query: " prefix.
TEST(AnalysisSettings, NonObjectAnalysisIsAnError) {
  for (const char* text : {"[]", "null", "\"standard\"", "3"}) {
    auto settings = AnalysisSettings::from_json(parse_json(text).value());
    ASSERT_FALSE(settings.ok()) << text;
    EXPECT_EQ(settings.error(), Error::invalid_query("analysis must be an object"));
    EXPECT_EQ(settings.error().display(), "invalid query: analysis must be an object");
  }
}

TEST(AnalyzerRegistry, BuiltinsOnlyWithoutCustomAnalyzers) {
  // None of these yields a custom analyzer, so the registry holds just the five built-ins, listed
  // in sorted name order.
  for (const char* analysis : {"{}", R"({"unrelated":true})", R"({"analyzer":[]})"}) {
    auto registry = registry_from_json(analysis);
    ASSERT_TRUE(registry.ok()) << analysis;
    EXPECT_EQ(registry->names(),
              (std::vector<std::string>{"keyword", "simple", "standard", "stop", "whitespace"}));
  }
  // A default-constructed registry falls back to the standard analyzer for unknown names.
  AnalyzerRegistry builtins;
  EXPECT_EQ(builtins.get("no such analyzer").name(), "standard");
}

TEST(AnalyzerRegistry, CustomStandardReplacesTheBuiltinAndTheFallback) {
  auto registry = registry_from_json(R"({"analyzer":{"standard":{"tokenizer":"whitespace"}}})");
  ASSERT_TRUE(registry.ok());
  // Redefining "standard" replaces the built-in of that name instead of adding a sixth entry.
  EXPECT_EQ(registry->names().size(), 5u);
  // The custom chain uses the whitespace tokenizer with no lowercase filter, so case is kept.
  EXPECT_EQ(describe(registry->get("standard").analyze("The Quick")),
            "The@0[0,3] | Quick@1[4,9]");
  // The fallback for an unknown name is the redefined analyzer too: its whitespace tokenizer keeps
  // "A-B" as one token.
  EXPECT_EQ(describe(registry->get("missing").analyze("A-B")), "A-B@0[0,3]");
}

struct BuildCase {
  const char* analysis;
  const char* message;  // "" when the build succeeds
};

// Every message, and which one wins when a definition has several faults.
TEST(AnalyzerRegistry, BuildMessages) {
  // Notes on the cases: a non-string type makes the message name the definition ('t') instead;
  // edge_ngram's default max_gram is 2; token_chars values are case-sensitive, non-string entries
  // are skipped and a non-array is accepted; ngram, pattern, mapping and stemmer resolve only as
  // defined names; stemmer languages match regardless of case, and a non-string language still
  // builds.
  const BuildCase cases[] = {
      {R"({"analyzer":{"a":5}})", "analyzer 'a' must be an object"},
      {R"({"analyzer":{"a":{"type":"custom"}}})", "analyzer 'a' requires a 'tokenizer' field"},
      {R"({"analyzer":{"a":{"tokenizer":["standard"]}}})",
       "analyzer 'a' requires a 'tokenizer' field"},
      {R"({"analyzer":{"a":{"tokenizer":"ngram"}}})", "unknown tokenizer: 'ngram'"},
      {R"({"tokenizer":{"ngram":{}},"analyzer":{"a":{"tokenizer":"ngram"}}})", ""},
      {R"({"analyzer":{"a":{"tokenizer":"pattern"}}})", "unknown tokenizer: 'pattern'"},
      {R"({"tokenizer":{"t":[]},"analyzer":{"a":{"tokenizer":"t"}}})",
       "tokenizer 't' must be an object"},
      {R"({"tokenizer":{"t":{"type":"bogus"}},"analyzer":{"a":{"tokenizer":"t"}}})",
       "unknown tokenizer type: 'bogus'"},
      {R"({"tokenizer":{"t":{"type":7}},"analyzer":{"a":{"tokenizer":"t"}}})",
       "unknown tokenizer type: 't'"},
      {R"({"tokenizer":{"t":{"type":"ngram","min_gram":3,"max_gram":2}},
          "analyzer":{"a":{"tokenizer":"t"}}})",
       "tokenizer 't': min_gram (3) > max_gram (2)"},
      {R"({"tokenizer":{"t":{"type":"edge_ngram","min_gram":5}},
          "analyzer":{"a":{"tokenizer":"t"}}})",
       "tokenizer 't': min_gram (5) > max_gram (2)"},
      // The gram sizes are checked before token_chars is read.
      {R"({"tokenizer":{"t":{"type":"ngram","min_gram":3,"max_gram":2,"token_chars":["x"]}},
          "analyzer":{"a":{"tokenizer":"t"}}})",
       "tokenizer 't': min_gram (3) > max_gram (2)"},
      {R"({"tokenizer":{"t":{"type":"ngram","token_chars":["letter",1,"Digit"]}},
          "analyzer":{"a":{"tokenizer":"t"}}})",
       "unknown token_chars value: 'Digit'"},
      {R"({"tokenizer":{"t":{"type":"ngram","token_chars":"bogus"}},
          "analyzer":{"a":{"tokenizer":"t"}}})",
       ""},
      {R"({"analyzer":{"a":{"tokenizer":"standard","char_filter":["x"]}}})",
       "unknown char_filter: 'x'"},
      {R"({"analyzer":{"a":{"tokenizer":"standard","char_filter":["mapping"]}}})",
       "unknown char_filter: 'mapping'"},
      {R"({"char_filter":{"c":"html_strip"},
          "analyzer":{"a":{"tokenizer":"standard","char_filter":["c"]}}})",
       "char_filter 'c' must be an object"},
      {R"({"char_filter":{"c":{"type":"bogus"}},
          "analyzer":{"a":{"tokenizer":"standard","char_filter":["c"]}}})",
       "unknown char_filter type: 'bogus'"},
      {R"({"char_filter":{"c":{"type":"pattern_replace"}},
          "analyzer":{"a":{"tokenizer":"standard","char_filter":["c"]}}})",
       "char_filter 'c': 'pattern' is required"},
      {R"({"char_filter":{"c":{"type":"pattern_replace","pattern":5}},
          "analyzer":{"a":{"tokenizer":"standard","char_filter":["c"]}}})",
       "char_filter 'c': 'pattern' is required"},
      {R"({"analyzer":{"a":{"tokenizer":"standard","filter":["f"]}}})", "unknown filter: 'f'"},
      {R"({"analyzer":{"a":{"tokenizer":"standard","filter":["stemmer"]}}})",
       "unknown filter: 'stemmer'"},
      {R"({"filter":{"f":null},"analyzer":{"a":{"tokenizer":"standard","filter":["f"]}}})",
       "filter 'f' must be an object"},
      {R"({"filter":{"f":{"type":"bogus"}},
          "analyzer":{"a":{"tokenizer":"standard","filter":["f"]}}})",
       "unknown filter type: 'bogus'"},
      {R"({"filter":{"f":{"type":"stemmer","language":"Klingon"}},
          "analyzer":{"a":{"tokenizer":"standard","filter":["f"]}}})",
       "unsupported stemmer language: 'Klingon'"},
      {R"({"filter":{"f":{"type":"stemmer","language":"English"}},
          "analyzer":{"a":{"tokenizer":"standard","filter":["f"]}}})",
       ""},
      {R"({"filter":{"f":{"type":"stemmer","language":3}},
          "analyzer":{"a":{"tokenizer":"standard","filter":["f"]}}})",
       ""},
      // Resolution order within one analyzer: tokenizer, character filters, token filters.
      {R"({"analyzer":{"a":{"tokenizer":"nope","char_filter":["x"],"filter":["y"]}}})",
       "unknown tokenizer: 'nope'"},
      {R"({"analyzer":{"a":{"tokenizer":"standard","char_filter":["x"],"filter":["y"]}}})",
       "unknown char_filter: 'x'"},
      // Non-string names are skipped; a non-array list means none.
      {R"({"analyzer":{"a":{"tokenizer":"standard","char_filter":"x","filter":[1,null,"stop"]}}})",
       ""},
      // Definitions no analyzer refers to are never looked at.
      {R"({"tokenizer":{"t":5,"u":{"type":"ngram","min_gram":9}},"char_filter":{"c":{
          "type":"pattern_replace"}},"filter":{"f":{"type":"stemmer","language":"xx"}},
          "analyzer":{"a":{"tokenizer":"standard"}}})",
       ""},
  };
  for (const BuildCase& c : cases) {
    auto registry = registry_from_json(c.analysis);
    // An empty expected message marks a case that must build; the error is streamed only when the
    // expectation fails, so it is read only from a failed result.
    if (*c.message == '\0') {
      EXPECT_TRUE(registry.ok()) << c.analysis << "\n" << registry.error().display();
      continue;
    }
    ASSERT_FALSE(registry.ok()) << c.analysis;
    // Every build fault is reported as an invalid query, and the message must match exactly.
    EXPECT_EQ(registry.error().kind(), ErrorKind::kInvalidQuery);
    EXPECT_EQ(registry.error().message(), c.message) << c.analysis;
  }
}

TEST(AnalyzerRegistry, InvalidPatternsCarryTheEngineMessage) {
  struct Case {
    const char* analysis;
    const char* prefix;
  } cases[] = {
      {R"({"tokenizer":{"t":{"type":"pattern","pattern":"a(b"}},
          "analyzer":{"a":{"tokenizer":"t"}}})",
       "tokenizer 't': invalid pattern: "},
      {R"({"char_filter":{"c":{"type":"pattern_replace","pattern":"[\\w"}},
          "analyzer":{"a":{"tokenizer":"standard","char_filter":["c"]}}})",
       "char_filter 'c': invalid pattern: "},
  };
  for (const auto& c : cases) {
    auto registry = registry_from_json(c.analysis);
    ASSERT_FALSE(registry.ok()) << c.analysis;
    const std::string& message = registry.error().message();
    // rfind with start 0 can match only at position 0, so this is a prefix test; the next check
    // requires engine text after the prefix.
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    EXPECT_GT(message.size(), std::string_view(c.prefix).size()) << message;
    // The message speaks of the pattern as written, not of its Unicode expansion.
    EXPECT_LT(message.size(), 200u) << message;
  }
}

// One analysis run: settings JSON, analyzer name, input text and the expected tokens in describe
// form.
struct AnalyzeCase {
  const char* analysis;
  const char* analyzer;
  const char* text;
  const char* tokens;
};

// Worked example: for "a <b>bc</b>" the tokenizer sees "bc" at [2,4] in the rewritten "a bc", and
// the corrections (2,3) and (4,7) move it to [5,11]; the stop analyzer yields positions 1 and 4
// because removed stop words still use theirs.
TEST(Analyzer, Chains) {
  // Offsets count bytes, so "café" ends at 5 and "straße" spans [6,13]; ngram grams of one size
  // precede longer ones, each with its own position; values of the wrong kind fall back
  // (preserve_original "yes" keeps only the folded form, an empty separator and numeric
  // replacement split on "/"), and the path tokenizer uses only the first character of "::" and
  // "->".
  const AnalyzeCase cases[] = {
      {"{}", "standard", "The Quick", "the@0[0,3] | quick@1[4,9]"},
      {"{}", "standard", "", ""},
      {"{}", "stop", "", ""},
      {"{}", "keyword", "", ""},
      {"{}", "simple", "Don't STOP 4me", "don@0[0,3] | t@1[4,5] | stop@2[6,10] | me@3[12,14]"},
      {"{}", "whitespace", "  Ab\tc ", "Ab@0[2,4] | c@1[5,6]"},
      {"{}", "keyword", "New York", "New York@0[0,8]"},
      {"{}", "stop", "The quick and the fox", "quick@1[4,9] | fox@4[18,21]"},
      // A token that ends where a tag was removed ends after the tag.
      {R"({"analyzer":{"h":{"tokenizer":"standard","char_filter":["html_strip"]}}})", "h",
       "a <b>bc</b>", "a@0[0,1] | bc@1[5,11]"},
      {R"({"analyzer":{"h":{"tokenizer":"standard","char_filter":["html_strip"],
           "filter":["lowercase"]}}})",
       "h", "<p>Fish &amp; Chips</p>", "fish@0[3,7] | chips@1[14,23]"},
      // Parameters of the wrong kind fall back to the defaults (min_gram 1, max_gram 2).
      {R"({"tokenizer":{"t":{"type":"ngram","min_gram":-1,"max_gram":"5"}},
           "analyzer":{"a":{"tokenizer":"t"}}})",
       "a", "ab", "a@0[0,1] | b@1[1,2] | ab@2[0,2]"},
      {R"({"tokenizer":{"t":{"type":"ngram","min_gram":2.5,"max_gram":true}},
           "analyzer":{"a":{"tokenizer":"t"}}})",
       "a", "ab", "a@0[0,1] | b@1[1,2] | ab@2[0,2]"},
      {R"({"tokenizer":{"t":{"type":"ngram","min_gram":"3"}},
           "analyzer":{"a":{"tokenizer":"t"}}})",
       "a", "ab", "a@0[0,1] | b@1[1,2] | ab@2[0,2]"},
      // The type defaults to the referenced name.
      {R"({"tokenizer":{"ngram":{"max_gram":1}},"analyzer":{"a":{"tokenizer":"ngram"}}})", "a",
       "ab", "a@0[0,1] | b@1[1,2]"},
      {R"({"filter":{"s":{"type":"stop","stopwords":"_english_"}},
           "analyzer":{"a":{"tokenizer":"whitespace","filter":["s"]}}})",
       "a", "the cat", "cat@1[4,7]"},
      {R"({"filter":{"s":{"type":"stop","stopwords":["cat",3]}},
           "analyzer":{"a":{"tokenizer":"whitespace","filter":["s"]}}})",
       "a", "the cat", "the@0[0,3]"},
      {R"({"filter":{"en":{"type":"stemmer","language":"ENGLISH"}},
           "analyzer":{"a":{"tokenizer":"standard","filter":["lowercase","en"]}}})",
       "a", "Running ponies", "run@0[0,7] | poni@1[8,14]"},
      {R"({"filter":{"f":{"type":"asciifolding","preserve_original":"yes"}},
           "analyzer":{"a":{"tokenizer":"whitespace","filter":["f"]}}})",
       "a", "café", "cafe@0[0,5]"},
      {R"({"tokenizer":{"p":{"type":"path_hierarchy","separator":"","replacement":7}},
           "analyzer":{"a":{"tokenizer":"p"}}})",
       "a", "a/b", "a@0[0,1] | a/b@1[0,3]"},
      {R"({"tokenizer":{"p":{"type":"path_hierarchy","separator":"::","replacement":"->"}},
           "analyzer":{"a":{"tokenizer":"p"}}})",
       "a", "a:b", "a@0[0,1] | a-b@1[0,3]"},
      {R"({"tokenizer":{"p":{"type":"pattern"}},"analyzer":{"a":{"tokenizer":"p"}}})", "a",
       "über-straße", "über@0[0,5] | straße@1[6,13]"},
      {R"({"char_filter":{"m":{"type":"mapping","mappings":["ph => f", "bad rule", 4]}},
           "analyzer":{"a":{"tokenizer":"standard","char_filter":["m"]}}})",
       "a", "phone", "fone@0[0,5]"},
      {R"({"filter":{"sh":{"type":"shingle","max_shingle_size":-3,"output_unigrams":0}},
           "analyzer":{"a":{"tokenizer":"whitespace","filter":["sh"]}}})",
       "a", "a b", "a@0[0,1] | a b@0[0,3] | b@1[2,3]"},
  };
  for (const AnalyzeCase& c : cases) {
    auto registry = registry_from_json(c.analysis);
    // contains checks that the name really was registered, since get would silently fall back to
    // standard.
    ASSERT_TRUE(registry.ok()) << c.analysis << "\n" << registry.error().display();
    ASSERT_TRUE(registry->contains(c.analyzer)) << c.analyzer;
    EXPECT_EQ(describe(registry->get(c.analyzer).analyze(c.text)), c.tokens)
        << c.analyzer << " on \"" << c.text << "\" with " << c.analysis;
  }
}

// analyze with an output list clears it first: only the second call's token remains, numbered from
// position 0.
TEST(Analyzer, AnalyzeIntoReusesTheList) {
  AnalyzerRegistry registry;
  TokenList tokens;
  registry.get("standard").analyze("one two", tokens);
  registry.get("standard").analyze("three", tokens);
  EXPECT_EQ(describe(tokens), "three@0[0,5]");
}

// A token offset takes the delta of the last pair in the list whose offset is at or below it, and
// stays unchanged when no pair qualifies, as for 0.
TEST(OffsetCorrection, LastQualifyingPairInListOrder) {
  // Traces: with (2,3),(4,7), offset 3 takes (2,3) to 6 and 4 takes (4,7) to 11; with (2,3),(2,5),
  // 2 takes the later pair to 7; an appended (1,-1) applies first, so 3 gives 2, while an appended
  // (5,-1) is passed over for 4 (giving 11) but used for 6 (giving 5).
  struct Case {
    OffsetCorrections corrections;
    uint64_t offset;
    uint64_t corrected;
  } cases[] = {
      {{{2, 3}, {4, 7}}, 0, 0},
      {{{2, 3}, {4, 7}}, 2, 5},
      {{{2, 3}, {4, 7}}, 3, 6},
      {{{2, 3}, {4, 7}}, 4, 11},
      {{{2, 3}, {4, 7}}, 100, 107},
      {{{2, 3}, {2, 5}}, 2, 7},
      // Two filters' lists are concatenated: the later list is scanned first.
      {{{2, 3}, {4, 7}, {1, -1}}, 3, 2},
      {{{2, 3}, {4, 7}, {5, -1}}, 4, 11},
      {{{2, 3}, {4, 7}, {5, -1}}, 6, 5},
  };
  for (const auto& c : cases) {
    TokenList tokens{Token{"x", c.offset, c.offset, 0}};
    correct_offsets(c.corrections, 1000, tokens);
    EXPECT_EQ(tokens[0].start_offset, c.corrected) << "offset " << c.offset;
    EXPECT_EQ(tokens[0].end_offset, c.corrected) << "offset " << c.offset;
  }
}

// Offsets inside text that a filter inserted have no exact source; they must still address
// bytes of the analyzed text, with start <= end.
TEST(OffsetCorrection, InsertedTextStaysWithinTheInput) {
  // In the first case "a" becomes "xyz": x keeps [0,1], while y and z, whose offsets would map
  // past the single input byte, end up at [1,1].
  const AnalyzeCase cases[] = {
      // One filter: the grams inside "xyz" would map past the one-byte input.
      {R"({"char_filter":{"m":{"type":"mapping","mappings":["a => xyz"]}},
           "tokenizer":{"g":{"type":"ngram","min_gram":1,"max_gram":1}},
           "analyzer":{"a":{"tokenizer":"g","char_filter":["m"]}}})",
       "a", "a", "x@0[0,1] | y@1[1,1] | z@2[1,1]"},
      // Two filters: their lists are concatenated, so the tag's pair also applies to text the
      // mapping produced; the end would land two bytes past the input.
      {R"({"char_filter":{"m":{"type":"mapping","mappings":["x => xyz"]}},
           "analyzer":{"a":{"tokenizer":"standard","char_filter":["m","html_strip"]}}})",
       "a", "x<b></b>", "xyz@0[0,8]"},
      {R"({"char_filter":{"m":{"type":"mapping","mappings":["x => xyz"]}},
           "analyzer":{"a":{"tokenizer":"standard","char_filter":["html_strip","m"]}}})",
       "a", "<b>x</b>", "xyz@0[1,1]"},
  };
  // Swapping the filter order changes the offsets ([0,8] versus [1,1]), but both stay within the
  // eight input bytes with start <= end.
  for (const AnalyzeCase& c : cases) {
    auto registry = registry_from_json(c.analysis);
    ASSERT_TRUE(registry.ok()) << registry.error().display();
    EXPECT_EQ(describe(registry->get(c.analyzer).analyze(c.text)), c.tokens) << c.analysis;
  }
}

// Arbitrary bytes (ill-formed UTF-8 included) through every kind of component: analysis never
// fails and offsets always address the analyzed text.
TEST(Analyzer, ArbitraryBytesGiveInBoundsOffsets) {
  // The definitions include a pattern that matches empty text ("b*"), a mapping that lengthens
  // text, a separator replaced by a two-byte character and filters that add tokens (synonyms,
  // shingles, grams), while "letter" is used without being defined.
  auto registry = registry_from_json(R"({
      "char_filter":{"m":{"type":"mapping","mappings":["a => xyz","<=>","\u00e9 => e"]},
                     "p":{"type":"pattern_replace","pattern":"b*","replacement":"BB"}},
      "tokenizer":{"ng":{"type":"ngram","min_gram":1,"max_gram":3},
                   "eg":{"type":"edge_ngram","token_chars":["letter","symbol"]},
                   "pt":{"type":"pattern","pattern":"[\\s\\d]"},
                   "ph":{"type":"path_hierarchy","separator":"a","replacement":"\u00e9"}},
      "filter":{"syn":{"type":"synonym","synonyms":["a, b","c => d"]},
                "sh":{"type":"shingle","max_shingle_size":3},
                "ng":{"type":"ngram"},"eg":{"type":"edge_ngram","preserve_original":true},
                "st":{"type":"stemmer","language":"french"},
                "af":{"type":"asciifolding","preserve_original":true}},
      "analyzer":{
        "a1":{"tokenizer":"standard","char_filter":["html_strip","m","p"],
              "filter":["lowercase","af","st","syn","sh"]},
        "a2":{"tokenizer":"ng","char_filter":["p","html_strip"],"filter":["ng","eg"]},
        "a3":{"tokenizer":"eg","char_filter":["m"],"filter":["stop","asciifolding"]},
        "a4":{"tokenizer":"pt","char_filter":["html_strip"]},
        "a5":{"tokenizer":"ph","char_filter":["m"]},
        "a6":{"tokenizer":"letter","filter":["lowercase"]}}})");
  ASSERT_TRUE(registry.ok()) << registry.error().display();
  // The pieces mix entity and tag fragments with ill-formed UTF-8: a lead byte without its
  // continuation, a lone continuation byte, 0xFF, a truncated four-byte sequence, a combining
  // accent, CRLF and multi-byte letters.
  const std::string pieces[] = {"a", "b", "<", ">", "&", "amp;", "#x41;", ";", " ", "\xC3\xA9",
                                "\xC3", "\xA9", "\xFF", "\xE6\x9D\xB1", "\xF0\x9F\x98",
                                "1", "\xCC\x81", "\r\n", "\xE0\xB8\xA0"};
  // A fixed seed makes every run feed the same texts, so a failure reproduces; the std::mt19937
  // sequence is fully specified by the standard.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Up to 15 pieces per text; a count of zero gives the empty string.
    for (size_t n = random() % 16; n > 0; --n) text += pieces[random() % std::size(pieces)];
    // names() includes the built-ins, so they are checked along with a1 to a6.
    for (const std::string& name : registry->names()) {
      for (const Token& token : registry->get(name).analyze(text)) {
        // ASSERT stops at the first bad token, printing the analyzer and text that produced it.
        ASSERT_LE(token.start_offset, token.end_offset) << name << " on " << text;
        ASSERT_LE(token.end_offset, text.size()) << name << " on " << text;
      }
    }
  }
}

// Analyzers are shared by search threads: concurrent analysis must give the single-threaded
// result (thread-local segmenters and stemmers, shared compiled patterns).
TEST(Analyzer, ConcurrentUseGivesTheSameTokens) {
  // The chains include two stemmers, the html and pattern character filters and a pattern
  // tokenizer, and the texts include Thai and Japanese script and accented Latin.
  auto registry = registry_from_json(R"({
      "filter":{"en":{"type":"stemmer","language":"english"},
                "de":{"type":"stemmer","language":"german"}},
      "char_filter":{"digits":{"type":"pattern_replace","pattern":"\\d+","replacement":"N"}},
      "tokenizer":{"p":{"type":"pattern","pattern":"\\W+"}},
      "analyzer":{"en":{"tokenizer":"standard","char_filter":["html_strip","digits"],
                        "filter":["lowercase","en","de"]},
                  "p":{"tokenizer":"p","filter":["lowercase","asciifolding"]}}})");
  ASSERT_TRUE(registry.ok()) << registry.error().display();
  const std::vector<std::string> texts = {
      "<p>The runners were running 42 marathons</p>", "Häuser und Möglichkeiten",
      "naïve café owners' résumés", "東京 タワー และ ภาษาไทย", "a1b22c333 &lt;tag&gt;"};
  // The expected renderings are computed on this thread before any worker starts, in the same
  // name-then-text order the workers walk.
  std::vector<std::string> expected;
  for (const char* name : {"standard", "stop", "en", "p"}) {
    for (const std::string& text : texts) {
      expected.push_back(describe(registry->get(name).analyze(text)));
    }
  }
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, so the workers never write the same element and the
  // vector is read only after every join.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        size_t i = 0;
        for (const char* name : {"standard", "stop", "en", "p"}) {
          for (const std::string& text : texts) {
            // i restarts at 0 each round, so it indexes expected in the order it was filled.
            if (describe(registry->get(name).analyze(text)) != expected[i++]) ++mismatches[t];
          }
        }
      }
    });
  }
  // Joining before the check makes every worker's counts visible to this thread.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kesa
