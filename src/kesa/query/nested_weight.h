// The nested query's weight: it matches the top-level documents that have at least one nested
// child document matching the inner query, each scored with the best score among its matching
// children. Per segment the inner query runs over the whole segment once, when the scorer is
// made, and the matching parents are kept as a list (memory: one entry per matching parent); a
// segment without nested documents matches nothing. Read-only once built, like every weight.
#pragma once

#include <memory>

#include "kesa/scoring/weight.h"

namespace kesa {

// `inner` is the compiled inner query. Inner-query matches that are top-level documents are
// passed over: a nested query matches parents through their children only.
std::unique_ptr<Weight> make_nested_weight(std::unique_ptr<Weight> inner);

}  // namespace kesa
