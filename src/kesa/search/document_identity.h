// Document identity on an IndexEngine: reading, replacing and deleting a document by its _id,
// and deleting every document that matches a query. Each operation finds its documents with the
// ordinary search path on the engine's current snapshot, skipping deleted documents while it
// collects, so it always acts on live documents. When several live documents share an _id, the
// best-ranked one is acted on. Deletions stay in memory until the next commit (add, bulk or
// update); update commits itself. Not thread-safe: the engine's owner serialises calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/index/index_engine.h"

namespace kesa {

// The stored source of the live document with this _id; nullopt when there is none or its
// source cannot be read or parsed.
[[nodiscard]] Result<std::optional<Value>> get_document(IndexEngine& engine,
                                                        const std::string& id);

// Marks the live document with this _id deleted (with its nested children); false when there is
// none. Costs one identity search.
[[nodiscard]] Result<bool> delete_document(IndexEngine& engine, const std::string& id);

// Shallow-merges `partial` (when it is a non-empty object) into the stored source of the live
// document with this _id, sets the source's "_id" to `id`, then deletes the old document, indexes
// the merged one and commits. False when there is no such document or its source is unreadable.
// On any error the old document stays live.
[[nodiscard]] Result<bool> update_document(IndexEngine& engine, const std::string& id,
                                           const Value& partial);

// Marks every live document that matches the query clause deleted and returns how many matched.
// Memory grows with the number of matches (four bytes each).
[[nodiscard]] Result<uint64_t> delete_by_query(IndexEngine& engine, const Value& query);

}  // namespace kesa
