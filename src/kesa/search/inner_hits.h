// Inner hits: for every nested query of a request that asks for them, the nested child documents
// of each hit that match the nested query's inner query, best first, with their place in the
// parent's array and the array element as their source. Built for the hits of the page once the
// search has ranked them (the cost is bounded by the page size: one scorer per hit and request,
// one read of the hit's stored source). Nothing here fails a search: a request whose query
// cannot be compiled, a hit whose segment has no nested documents or whose source cannot be read
// is left without inner hits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesa/core/value.h"
#include "kesa/query/query.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/scoring/weight.h"
#include "kesa/search/search_result.h"

namespace kesa {

struct InnerHitsRequest {
  std::string name;  // the inner_hits "name", else the path
  std::string path;
  uint64_t size = 3;
  uint64_t from = 0;
  std::unique_ptr<Weight> weight;  // the inner query, scoring (not in filter mode)
};

// The nested queries with inner_hits, depth first in clause order. The walk enters bool clauses
// (must, should, must_not, filter), a boost around a query and the inner query of a nested query
// without inner_hits; every other kind ends it, so a nested query under dis_max, constant_score,
// function_score and the like gives no inner hits.
std::vector<InnerHitsRequest> collect_inner_hits_requests(const Query& query,
                                                          const SearchSnapshot& snapshot);

// {name: {"hits": {"total": {...}, "hits": [...]}}} for one hit; nullopt when no request found a
// matching child. A later request with the same name replaces an earlier one.
std::optional<Value> inner_hits_for(const SearchSnapshot& snapshot,
                                    const std::vector<InnerHitsRequest>& requests, const Hit& hit);

// Sets the inner hits of every hit of the page.
void attach_inner_hits(const SearchSnapshot& snapshot, const Query& query, std::vector<Hit>& hits);

}  // namespace kesa
