// The standard tokenizer: UAX #29 word segments that hold an alphanumeric character.
//
// ICU's stock word iterator tailors UAX #29 (dictionary segmentation of Thai, CJK and other
// scripts, '@' as a letter, ':' not joining letters) so its rules are not used. The rules below
// are the UAX #29 word boundary rules written for ICU's rule-based iterator; they define no
// "$dictionary" set, so no dictionary segmentation happens.
#include <unicode/rbbi.h>
#include <unicode/utext.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>

#include "kesa/analysis/tokenizer.h"
#include "kesa/analysis/unicode.h"

namespace kesa {

namespace {

constexpr char16_t kWordRules[] =
    u"!!chain;"
    u"!!quoted_literals_only;"
    u"$CR = [\\p{Word_Break = CR}];"
    u"$LF = [\\p{Word_Break = LF}];"
    u"$Newline = [\\p{Word_Break = Newline}];"
    u"$Extend = [\\p{Word_Break = Extend}];"
    u"$ZWJ = [\\p{Word_Break = ZWJ}];"
    u"$Regional_Indicator = [\\p{Word_Break = Regional_Indicator}];"
    u"$Format = [\\p{Word_Break = Format}];"
    u"$Katakana = [\\p{Word_Break = Katakana}];"
    u"$Hebrew_Letter = [\\p{Word_Break = Hebrew_Letter}];"
    u"$ALetter = [\\p{Word_Break = ALetter}];"
    u"$Single_Quote = [\\p{Word_Break = Single_Quote}];"
    u"$Double_Quote = [\\p{Word_Break = Double_Quote}];"
    u"$MidNumLet = [\\p{Word_Break = MidNumLet}];"
    u"$MidLetter = [\\p{Word_Break = MidLetter}];"
    u"$MidNum = [\\p{Word_Break = MidNum}];"
    u"$Numeric = [\\p{Word_Break = Numeric}];"
    u"$ExtendNumLet = [\\p{Word_Break = ExtendNumLet}];"
    u"$WSegSpace = [\\p{Word_Break = WSegSpace}];"
    u"$Extended_Pict = [\\p{Extended_Pictographic}];"
    u"$AHLetter = [$ALetter $Hebrew_Letter];"
    u"$MidNumLetQ = [$MidNumLet $Single_Quote];"
    u"$ExFm = [$Extend $Format $ZWJ];"
    // WB3: CR x LF.
    u"$CR $LF;"
    // WB3c, WB3d.
    u"$ZWJ $Extended_Pict;"
    u"$WSegSpace $WSegSpace;"
    // WB4: Extend, Format and ZWJ stay with the character before them, except after a line
    // break; the rules below then see through them.
    u"^$ExFm+;"
    u"[^$CR $LF $Newline $ExFm] $ExFm*;"
    // WB5 to WB7c.
    u"$AHLetter $ExFm* $AHLetter;"
    u"$AHLetter $ExFm* ($MidLetter | $MidNumLetQ) $ExFm* $AHLetter;"
    u"$Hebrew_Letter $ExFm* $Single_Quote;"
    u"$Hebrew_Letter $ExFm* $Double_Quote $ExFm* $Hebrew_Letter;"
    // WB8 to WB12.
    u"$Numeric $ExFm* $Numeric;"
    u"$AHLetter $ExFm* $Numeric;"
    u"$Numeric $ExFm* $AHLetter;"
    u"$Numeric $ExFm* ($MidNum | $MidNumLetQ) $ExFm* $Numeric;"
    // WB13 to WB13b.
    u"$Katakana $ExFm* $Katakana;"
    u"($AHLetter | $Numeric | $Katakana | $ExtendNumLet) $ExFm* $ExtendNumLet;"
    u"$ExtendNumLet $ExFm* ($AHLetter | $Numeric | $Katakana);"
    // WB15, WB16: regional indicators pair up; '^' keeps a pair from chaining into the next.
    u"^$Regional_Indicator $ExFm* $Regional_Indicator;"
    // WB999: any other character stands alone.
    u".;";

const icu::RuleBasedBreakIterator& prototype() {
  static const std::unique_ptr<icu::RuleBasedBreakIterator> iterator = [] {
    UParseError parse_error;
    UErrorCode status = U_ZERO_ERROR;
    auto it = std::make_unique<icu::RuleBasedBreakIterator>(icu::UnicodeString(kWordRules),
                                                            parse_error, status);
    // The rules are a constant of this file; a failure here is a build defect.
    if (U_FAILURE(status)) std::abort();
    return it;
  }();
  return *iterator;
}

// Cloning the iterator costs more than segmenting a short text, so each thread keeps its own
// clone and a UTF-8 text wrapper whose buffers are reused between calls.
struct ThreadSegmenter {
  std::unique_ptr<icu::RuleBasedBreakIterator> iterator{prototype().clone()};
  UText text = UTEXT_INITIALIZER;
  ~ThreadSegmenter() { utext_close(&text); }
};

ThreadSegmenter& thread_segmenter() {
  thread_local ThreadSegmenter segmenter;
  return segmenter;
}

// ICU addresses text with int32_t offsets. A longer text is segmented in windows that end
// after a line feed (always a word boundary) where one exists.
constexpr size_t kMaxWindow = size_t{1} << 30;

size_t window_end(std::string_view text, size_t begin) {
  if (text.size() - begin <= kMaxWindow) return text.size();
  size_t limit = begin + kMaxWindow;
  size_t lf = text.rfind('\n', limit - 1);
  if (lf != std::string_view::npos && lf >= begin) return lf + 1;
  while (limit > begin && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

// Word_Break classes of the ASCII characters. ASCII has no Extend, Format or ZWJ characters,
// so for all-ASCII text every UAX #29 rule is a test of the two characters around a position
// and at most one more on either side.
enum AsciiWordBreak : uint8_t {
  kOther,
  kCr,
  kLf,
  kNewline,
  kSpace,         // WSegSpace
  kLetter,        // ALetter
  kNumeric,
  kMidLetter,     // ':'
  kMidNumLet,     // '.'
  kSingleQuote,
  kMidNum,        // ',' ';'
  kExtendNumLet,  // '_'
};

constexpr std::array<uint8_t, 128> make_ascii_classes() {
  std::array<uint8_t, 128> classes{};
  for (char c = 'a'; c <= 'z'; ++c) classes[c] = kLetter;
  for (char c = 'A'; c <= 'Z'; ++c) classes[c] = kLetter;
  for (char c = '0'; c <= '9'; ++c) classes[c] = kNumeric;
  classes['\r'] = kCr;
  classes['\n'] = kLf;
  classes['\v'] = kNewline;
  classes['\f'] = kNewline;
  classes[' '] = kSpace;
  classes[':'] = kMidLetter;
  classes['.'] = kMidNumLet;
  classes['\''] = kSingleQuote;
  classes[','] = kMidNum;
  classes[';'] = kMidNum;
  classes['_'] = kExtendNumLet;
  return classes;
}

constexpr std::array<uint8_t, 128> kAsciiClasses = make_ascii_classes();

bool is_ascii(std::string_view text) {
  uint8_t any = 0;
  for (char c : text) any |= static_cast<uint8_t>(c);
  return any < 0x80;
}

// Whether UAX #29 puts a word boundary before text[i] (0 < i < text.size()) in ASCII text.
bool ascii_boundary(std::string_view text, size_t i) {
  const auto cls = [&](size_t at) { return kAsciiClasses[static_cast<uint8_t>(text[at])]; };
  const uint8_t prev = cls(i - 1);
  const uint8_t cur = cls(i);
  const auto line_break = [](uint8_t c) { return c == kCr || c == kLf || c == kNewline; };
  const auto mid_letter = [](uint8_t c) {
    return c == kMidLetter || c == kMidNumLet || c == kSingleQuote;
  };
  const auto mid_num = [](uint8_t c) {
    return c == kMidNum || c == kMidNumLet || c == kSingleQuote;
  };
  if (prev == kCr && cur == kLf) return false;                            // WB3
  if (line_break(prev) || line_break(cur)) return true;                   // WB3a, WB3b
  if (prev == kSpace && cur == kSpace) return false;                      // WB3d
  if (prev == kLetter && cur == kLetter) return false;                    // WB5
  if (prev == kLetter && mid_letter(cur) && i + 1 < text.size() && cls(i + 1) == kLetter) {
    return false;                                                         // WB6
  }
  if (mid_letter(prev) && cur == kLetter && i >= 2 && cls(i - 2) == kLetter) return false;  // WB7
  if ((prev == kLetter || prev == kNumeric) && (cur == kLetter || cur == kNumeric)) {
    return false;                                                         // WB8, WB9, WB10
  }
  if (prev == kNumeric && mid_num(cur) && i + 1 < text.size() && cls(i + 1) == kNumeric) {
    return false;                                                         // WB12
  }
  if (mid_num(prev) && cur == kNumeric && i >= 2 && cls(i - 2) == kNumeric) return false;  // WB11
  if ((prev == kLetter || prev == kNumeric || prev == kExtendNumLet) && cur == kExtendNumLet) {
    return false;                                                         // WB13a
  }
  if (prev == kExtendNumLet && (cur == kLetter || cur == kNumeric)) return false;  // WB13b
  return true;                                                            // WB999
}

// Calls on_segment(begin, end) for each word segment in text order. All-ASCII text (most text
// indexed in practice) is segmented directly; other text goes through ICU.
template <typename OnSegment>
void for_each_segment(std::string_view text, bool ascii_fast_path, OnSegment&& on_segment) {
  if (ascii_fast_path && is_ascii(text)) {
    size_t begin = 0;
    for (size_t i = 1; i < text.size(); ++i) {
      if (ascii_boundary(text, i)) {
        on_segment(begin, i);
        begin = i;
      }
    }
    if (begin < text.size()) on_segment(begin, text.size());
    return;
  }
  ThreadSegmenter& segmenter = thread_segmenter();
  for (size_t base = 0; base < text.size();) {
    const size_t end = window_end(text, base);
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&segmenter.text, text.data() + base, static_cast<int64_t>(end - base), &status);
    segmenter.iterator->setText(&segmenter.text, status);
    if (U_FAILURE(status)) {
      on_segment(base, end);
    } else {
      int32_t previous = segmenter.iterator->first();
      for (int32_t next = segmenter.iterator->next(); next != icu::BreakIterator::DONE;
           next = segmenter.iterator->next()) {
        on_segment(base + static_cast<size_t>(previous), base + static_cast<size_t>(next));
        previous = next;
      }
    }
    base = end;
  }
}

bool ascii_alphanumeric(std::string_view segment) {
  for (char c : segment) {
    const uint8_t cls = kAsciiClasses[static_cast<uint8_t>(c)];
    if (cls == kLetter || cls == kNumeric) return true;
  }
  return false;
}

class StandardTokenizer final : public Tokenizer {
 public:
  void tokenize(std::string_view text, TokenList& tokens) const override {
    uint32_t position = next_position(tokens);
    const bool ascii = is_ascii(text);
    for_each_segment(text, true, [&](size_t begin, size_t end) {
      std::string_view segment = text.substr(begin, end - begin);
      if (!(ascii ? ascii_alphanumeric(segment) : has_alphanumeric(segment))) return;
      tokens.push_back(Token{std::string(segment), begin, end, position++});
    });
  }
};

}  // namespace

std::unique_ptr<Tokenizer> make_standard_tokenizer() {
  return std::make_unique<StandardTokenizer>();
}

std::vector<size_t> word_boundaries(std::string_view text, bool ascii_fast_path) {
  std::vector<size_t> boundaries{0};
  for_each_segment(text, ascii_fast_path, [&](size_t, size_t end) { boundaries.push_back(end); });
  return boundaries;
}

}  // namespace kesa
