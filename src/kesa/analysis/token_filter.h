// The token filters. Each is immutable after construction and keeps its working lists local to
// apply(), so one instance serves concurrent callers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kesa/analysis/analyzer.h"

namespace kesa {

// The 33-word English stop list used by "stop" without "stopwords".
const std::vector<std::string>& default_english_stop_words();

// The ASCII fold of `c`, or an empty view when `c` is left unchanged.
std::string_view ascii_fold(char32_t c);

// The 17 Snowball languages, as the stemmer filter's "language" names them.
const std::vector<std::string_view>& stemmer_languages();

using SynonymMap = std::unordered_map<std::string, std::vector<std::string>>;
// Builds the term -> synonyms map from "a, b, c" (equivalence) and "a, b => c, d" (explicit)
// rules; terms are trimmed and lowercased, comments ("#...") and empty rules skipped.
SynonymMap build_synonym_map(const std::vector<std::string>& rules, bool expand);

std::unique_ptr<TokenFilter> make_lowercase_filter();
std::unique_ptr<TokenFilter> make_stop_filter(const std::vector<std::string>& stop_words);
std::unique_ptr<TokenFilter> make_ascii_folding_filter(bool preserve_original);
// `language` must be one of stemmer_languages() (nullptr otherwise). Stemmer instances are per
// thread (libstemmer's are not thread-safe), created on a thread's first use of the language.
std::unique_ptr<TokenFilter> make_stemmer_filter(std::string_view language);
std::unique_ptr<TokenFilter> make_synonym_filter(SynonymMap synonyms);
std::unique_ptr<TokenFilter> make_shingle_filter(uint64_t min_shingle_size,
                                                 uint64_t max_shingle_size,
                                                 bool output_unigrams);
// Sizes of zero produce no (empty) grams.
std::unique_ptr<TokenFilter> make_ngram_filter(uint64_t min_gram, uint64_t max_gram);
std::unique_ptr<TokenFilter> make_edge_ngram_filter(uint64_t min_gram, uint64_t max_gram,
                                                    bool preserve_original);

}  // namespace kesa
