#include "kesa/scoring/term_conjunction.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace kesa {

Result<uint64_t> collect_term_conjunction(std::vector<ScoredTermPostings>& terms,
                                          SegmentCollector& collector) {
  constexpr size_t kRun = 128;
  const size_t m = terms.size();
  // Matching order: the rarest list leads, then the others from rarest up, so that most
  // candidates are dropped by the cheapest checks.
  std::vector<size_t> order(m);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return terms[a].doc_freq < terms[b].doc_freq; });

  std::array<uint32_t, kRun> docs;
  std::array<uint8_t, kRun> present;
  std::array<float, kRun> scores;
  std::vector<std::array<uint32_t, kRun>> freqs(m);  // per term, aligned with docs
  uint64_t count = 0;
  bool more = true;
  while (more) {
    const size_t lead = order[0];
    size_t alive = terms[lead].cursor.next_batch(docs.data(), freqs[lead].data(), kRun);
    if (alive == 0) break;
    for (size_t k = 1; k < m && alive > 0; ++k) {
      const size_t term = order[k];
      // An exhausted list ends the conjunction after this run.
      if (!terms[term].cursor.match_batch(docs.data(), alive, freqs[term].data(),
                                          present.data())) {
        more = false;
      }
      size_t kept = 0;
      for (size_t j = 0; j < alive; ++j) {
        if (!present[j]) continue;
        docs[kept] = docs[j];
        for (size_t c = 0; c <= k; ++c) freqs[order[c]][kept] = freqs[order[c]][j];
        ++kept;
      }
      alive = kept;
    }
    for (size_t j = 0; j < alive; ++j) {
      float sum = 0;
      for (size_t t = 0; t < m; ++t) sum += terms[t].score(docs[j], freqs[t][j]);
      scores[j] = sum;
    }
    if (alive > 0) collector.collect_batch(docs.data(), scores.data(), alive);
    count += alive;
  }
  for (const ScoredTermPostings& term : terms) KESA_TRY(term.cursor.status());
  return count;
}

}  // namespace kesa
