// Base of the scorers that find candidates cheaply and confirm them with a costlier test (a
// phrase: its terms' documents, then their positions; a conjunction holding such a clause).
// A subclass (Self, which names itself as the argument and befriends the base) gives the
// candidates and the test; the base gives the exact iteration on top of them, calling them
// directly so that a phrase iterated alone costs no more than a hand-written loop, and remembers
// the verdict on the current candidate, so that neither a parent that asks matches() twice nor
// an exact advance() onto an already confirmed candidate tests it again.
//
// The first candidate is found on first use, not on construction: a conjunction that moves the
// scorer by its approximation from the start never confirms a document the other clauses
// reject. doc() on a scorer nobody moved yet finds its first match, which keeps the contract
// that a new scorer is on its first document.
#pragma once

#include <cstdint>

#include "kesa/scoring/weight.h"

namespace kesa {

// Self provides, as members the base can reach:
//   uint32_t first_candidate();                    the first candidate
//   uint32_t next_candidate();                     the one after the current candidate
//   uint32_t candidate_at_least(uint32_t target);  the first at least target, beyond the current
//   bool confirm();                                whether the current candidate matches
// (candidates NO_MORE_DOCS when there is none; confirm() is never asked about NO_MORE_DOCS).
template <typename Self>
class TwoPhaseScorer : public Scorer {
 public:
  uint32_t doc() const override {
    // Finding the first match is the only change doc() makes, and only once; the scorer is
    // never const itself (scorers are owned and moved by one thread).
    if (!started_) const_cast<TwoPhaseScorer*>(this)->start_exact();
    return doc_;
  }
  uint32_t next() override {
    if (!started_) start_exact();
    if (doc_ == NO_MORE_DOCS) return doc_;
    return settle(self().next_candidate());
  }
  uint32_t advance(uint32_t target) override {
    start();
    if (doc_ < target) return settle(self().candidate_at_least(target));
    if (doc_ == NO_MORE_DOCS || check()) return doc_;
    return settle(self().next_candidate());
  }

  bool has_approximation() const override { return true; }
  uint32_t approximate_next() override {
    if (!started_) start();
    if (doc_ == NO_MORE_DOCS) return doc_;
    return land(self().next_candidate());
  }
  uint32_t approximate_advance(uint32_t target) override {
    start();
    if (doc_ >= target) return doc_;
    return land(self().candidate_at_least(target));
  }
  bool matches() override { return check(); }

 protected:
  // The current candidate, for subclasses (doc() would find the first match of a new scorer).
  uint32_t candidate() const { return doc_; }

 private:
  enum class Verdict : uint8_t { kUnknown, kMatch, kMiss };

  Self& self() { return static_cast<Self&>(*this); }
  bool check() {
    if (verdict_ == Verdict::kUnknown) {
      verdict_ = doc_ != NO_MORE_DOCS && self().confirm() ? Verdict::kMatch : Verdict::kMiss;
    }
    return verdict_ == Verdict::kMatch;
  }
  void start() {
    if (started_) return;
    started_ = true;
    land(self().first_candidate());
  }
  void start_exact() {
    start();
    if (doc_ != NO_MORE_DOCS && !check()) settle(self().next_candidate());
  }
  uint32_t land(uint32_t doc) {
    verdict_ = Verdict::kUnknown;
    return doc_ = doc;
  }
  // The first match from candidate `doc` on.
  uint32_t settle(uint32_t doc) {
    while (land(doc) != NO_MORE_DOCS && !check()) doc = self().next_candidate();
    return doc_;
  }

  uint32_t doc_ = NO_MORE_DOCS;
  Verdict verdict_ = Verdict::kUnknown;
  bool started_ = false;
};

}  // namespace kesa
