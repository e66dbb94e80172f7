// One live document per _id. IdReplacer adds the documents of one write call to the writer and,
// for each with a string "_id", first marks deleted the live document that had that _id: a
// committed one (found through the "_id" terms of each segment of the writer's snapshot) or one
// added earlier in the same call (kept in memory by id), so the last of several wins. Documents
// without an explicit id cost nothing extra, and the snapshot is asked for only on the first
// explicit id. The marks are undone with the rest of the call by IndexWriter::rollback().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/index/index_writer.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/segment/reader.h"

namespace kesa {

// Marks `doc` of `segment` deleted in the writer together with its nested child documents, which
// follow it up to the next top-level document (a merge regenerates children from live parents
// only, so they go with their parent).
void mark_deleted_with_children(IndexWriter& writer, const SegmentReader& segment, uint32_t doc);

class IdReplacer {
 public:
  // `snapshot` gives the snapshot of the writer's last commit.
  using SnapshotSource = std::function<Result<std::shared_ptr<const SearchSnapshot>>()>;
  IdReplacer(IndexWriter& writer, SnapshotSource snapshot)
      : writer_(writer), snapshot_source_(std::move(snapshot)) {}

  // Adds the document, replacing the live document with its _id. On error nothing is marked
  // that was not marked before, or the caller rolls the writer back.
  Result<void> add(const Value& document);

 private:
  // Marks the committed live documents with this _id.
  Result<void> delete_committed(const std::string& id);

  IndexWriter& writer_;
  SnapshotSource snapshot_source_;
  std::shared_ptr<const SearchSnapshot> snapshot_;
  std::unordered_map<std::string, DocPosition> added_;
};

}  // namespace kesa
