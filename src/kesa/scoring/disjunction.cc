/*
 * Merges several scorers into their union using a min-heap of (document, scorer) entries. settle
 * pops every entry on the smallest document into top_ and sums their scores. next and advance move
 * only the scorers in top_, plus any heap entries behind the target, and push back those not
 * exhausted. The current document's scorers therefore live in top_, and the rest live in heap_.
 */
#include "kesa/scoring/disjunction.h"

#include <utility>

namespace kesa {

Result<std::unique_ptr<Scorer>> DisjunctionScorer::create(ScorerList scorers) {
  if (scorers.empty()) return Error::invalid_query("disjunction needs at least one scorer");
  return std::unique_ptr<Scorer>(new DisjunctionScorer(std::move(scorers)));
}

DisjunctionScorer::DisjunctionScorer(ScorerList scorers) : owned_(std::move(scorers)) {
  heap_.reserve(owned_.size());
  top_.reserve(owned_.size());
  for (const auto& scorer : owned_) {
    // Scorers already exhausted never enter the heap.
    if (scorer->doc() != NO_MORE_DOCS) push(Entry{scorer->doc(), scorer.get()});
  }
  settle();
}

// This sifts up with a hole instead of swaps. An equal document stops the climb, so ties keep
// their place.
void DisjunctionScorer::push(Entry entry) {
  size_t i = heap_.size();
  heap_.push_back(entry);
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (heap_[parent].doc <= entry.doc) break;
    heap_[i] = heap_[parent];
    i = parent;
  }
  heap_[i] = entry;
}

// The last entry fills the root's hole and sifts down past any smaller child. An emptied heap
// returns the root directly.
DisjunctionScorer::Entry DisjunctionScorer::pop() {
  const Entry top = heap_[0];
  const Entry last = heap_.back();
  heap_.pop_back();
  const size_t size = heap_.size();
  if (size == 0) return top;
  size_t i = 0;
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= size) break;
    if (child + 1 < size && heap_[child + 1].doc < heap_[child].doc) ++child;
    if (last.doc <= heap_[child].doc) break;
    heap_[i] = heap_[child];
    i = child;
  }
  heap_[i] = last;
  return top;
}

uint32_t DisjunctionScorer::settle() {
  top_.clear();
  score_ = 0;
  if (heap_.empty()) return doc_ = NO_MORE_DOCS;
  doc_ = heap_[0].doc;
  double sum = 0;
  while (!heap_.empty() && heap_[0].doc == doc_) {
    Scorer* scorer = pop().scorer;
    sum += scorer->score();
    top_.push_back(scorer);
  }
  score_ = static_cast<float>(sum);
  return doc_;
}

uint32_t DisjunctionScorer::next() {
  if (doc_ == NO_MORE_DOCS) return NO_MORE_DOCS;
  // A scorer that runs out is not pushed back, and it drops out for good.
  for (Scorer* scorer : top_) {
    const uint32_t doc = scorer->next();
    if (doc != NO_MORE_DOCS) push(Entry{doc, scorer});
  }
  return settle();
}

uint32_t DisjunctionScorer::advance(uint32_t target) {
  if (doc_ >= target) return doc_;
  // Example: top_ is on 4, the heap holds {5, 9}, and the target is 7. The top_ scorers advance
  // first, then the scorer on 5 is popped and advanced, and 9 stays put.
  for (Scorer* scorer : top_) {
    const uint32_t doc = scorer->advance(target);
    if (doc != NO_MORE_DOCS) push(Entry{doc, scorer});
  }
  top_.clear();
  while (!heap_.empty() && heap_[0].doc < target) {
    Scorer* scorer = pop().scorer;
    const uint32_t doc = scorer->advance(target);
    if (doc != NO_MORE_DOCS) push(Entry{doc, scorer});
  }
  return settle();
}

}  // namespace kesa
