// The stemmer filter over libstemmer's Snowball stemmers (UTF-8).
//
// An sb_stemmer keeps its working buffers inside itself, so an instance must never be used by
// two threads at once. Each thread creates the stemmers it needs on first use and keeps them
// until it exits; the filter itself only holds the language's index.
#include <libstemmer.h>

#include <array>
#include <climits>

#include "kesa/analysis/token_filter.h"

namespace kesa {

namespace {

constexpr std::array<std::string_view, 17> kLanguages = {
    "arabic",  "danish",     "dutch",    "english", "finnish", "french",
    "german",  "greek",      "hungarian", "italian", "norwegian", "portuguese",
    "romanian", "russian",   "spanish",  "swedish", "turkish"};

struct ThreadStemmers {
  std::array<sb_stemmer*, kLanguages.size()> stemmers{};
  ~ThreadStemmers() {
    for (sb_stemmer* stemmer : stemmers) {
      if (stemmer != nullptr) sb_stemmer_delete(stemmer);
    }
  }
};

// This thread's stemmer for language `index`; nullptr when libstemmer cannot provide it.
sb_stemmer* thread_stemmer(size_t index) {
  thread_local ThreadStemmers cache;
  sb_stemmer*& stemmer = cache.stemmers[index];
  if (stemmer == nullptr) stemmer = sb_stemmer_new(std::string(kLanguages[index]).c_str(), "UTF_8");
  return stemmer;
}

class StemmerFilter final : public TokenFilter {
 public:
  explicit StemmerFilter(size_t language) : language_(language) {}

  void apply(TokenList& tokens) const override {
    sb_stemmer* stemmer = thread_stemmer(language_);
    if (stemmer == nullptr) return;
    for (Token& token : tokens) {
      if (token.text.size() > static_cast<size_t>(INT_MAX)) continue;
      const sb_symbol* stem =
          sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(token.text.data()),
                          static_cast<int>(token.text.size()));
      if (stem == nullptr) continue;  // out of memory inside libstemmer: keep the word
      token.text.assign(reinterpret_cast<const char*>(stem),
                        static_cast<size_t>(sb_stemmer_length(stemmer)));
    }
  }

 private:
  size_t language_;
};

}  // namespace

const std::vector<std::string_view>& stemmer_languages() {
  static const std::vector<std::string_view> languages(kLanguages.begin(), kLanguages.end());
  return languages;
}

std::unique_ptr<TokenFilter> make_stemmer_filter(std::string_view language) {
  for (size_t i = 0; i < kLanguages.size(); ++i) {
    if (kLanguages[i] == language) return std::make_unique<StemmerFilter>(i);
  }
  return nullptr;
}

}  // namespace kesa
