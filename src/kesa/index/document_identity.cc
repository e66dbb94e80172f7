// The operations of IndexEngine that find documents by _id or by query: get, delete_document,
// update and delete_by_query. The writes among them commit before they return.
#include <memory>
#include <utility>
#include <vector>

#include "kesa/core/json.h"
#include "kesa/index/index_engine.h"
#include "kesa/index/unique_ids.h"
#include "kesa/mapping/mapping.h"
#include "kesa/search/searcher.h"
#include "kesa/segment/reader.h"

namespace kesa {
namespace {

// The best-ranked live document with an _id, with the snapshot that holds its segment.
struct Found {
  std::shared_ptr<const SearchSnapshot> snapshot;
  const SegmentReader* segment = nullptr;
  uint32_t doc = 0;
};

// The identity search {"term": {"_id": id}}. Deleted documents are skipped while collecting,
// so the first hit is live and one hit is all that is needed.
Result<std::optional<Found>> find_by_id(IndexEngine& engine, const std::string& id) {
  Object term;
  term.insert_or_assign(std::string(kIdField), Value(id));
  Object body;
  body.insert_or_assign("term", Value(std::move(term)));
  KESA_ASSIGN_OR_RETURN(SearchResult result, engine.search(Value(std::move(body)), 1));
  if (result.hits.empty()) return std::optional<Found>();
  const Hit& hit = result.hits.front();
  const SegmentReader* segment = result.snapshot->segment(hit.segment_id);
  if (segment == nullptr) return std::optional<Found>();
  return std::optional<Found>(Found{std::move(result.snapshot), segment, hit.doc});
}

// A document the index holds whose source cannot be read is damage to report, not a document
// that does not exist: answering "no such document" would invite the caller to add it again.
Result<Value> read_source(const Found& found) {
  KESA_ASSIGN_OR_RETURN(std::optional<std::string> text, found.segment->get_source(found.doc));
  const auto where = [&] {
    return "document " + std::to_string(found.doc) + " of segment " +
           std::to_string(found.segment->segment_id());
  };
  if (!text) return Error::index_corrupted("no stored source for " + where());
  Result<Value> parsed = parse_json(*text);
  if (!parsed.ok()) {
    return Error::index_corrupted("invalid stored source of " + where() + ": " +
                                  parsed.error().message());
  }
  return parsed;
}

// The document numbers of every live match, per segment.
class MatchLists final : public MatchCollectorFactory {
 public:
  explicit MatchLists(size_t segments) : docs_(segments) {}

  Result<std::unique_ptr<SegmentCollector>> for_segment(const SegmentReader& /*segment*/,
                                                        uint32_t segment_ordinal) override {
    return std::unique_ptr<SegmentCollector>(std::make_unique<DocList>(docs_[segment_ordinal]));
  }
  const std::vector<uint32_t>& docs(size_t segment) const { return docs_[segment]; }

 private:
  class DocList final : public SegmentCollector {
   public:
    explicit DocList(std::vector<uint32_t>& docs) : docs_(docs) {}
    void collect(uint32_t doc, float /*score*/) override { docs_.push_back(doc); }
    void collect_batch(const uint32_t* docs, const float* /*scores*/, size_t n) override {
      docs_.insert(docs_.end(), docs, docs + n);
    }

   private:
    std::vector<uint32_t>& docs_;
  };

  std::vector<std::vector<uint32_t>> docs_;
};

}  // namespace

Result<std::optional<Value>> IndexEngine::get(const std::string& id) {
  KESA_ASSIGN_OR_RETURN(std::optional<Found> found, find_by_id(*this, id));
  if (!found) return std::optional<Value>();
  KESA_ASSIGN_OR_RETURN(Value source, read_source(*found));
  return std::optional<Value>(std::move(source));
}

Result<bool> IndexEngine::delete_document(const std::string& id) {
  return write<bool>([&](IndexWriter& writer) -> Result<bool> {
    KESA_ASSIGN_OR_RETURN(std::optional<Found> found, find_by_id(*this, id));
    if (!found) return false;
    mark_deleted_with_children(writer, *found->segment, found->doc);
    KESA_TRY(writer.commit());
    return true;
  });
}

Result<bool> IndexEngine::update(const std::string& id, const Value& partial) {
  return write<bool>([&](IndexWriter& writer) -> Result<bool> {
    KESA_ASSIGN_OR_RETURN(std::optional<Found> found, find_by_id(*this, id));
    if (!found) return false;
    KESA_ASSIGN_OR_RETURN(Value source, read_source(*found));
    if (source.is_object()) {
      Object& merged = source.as_object();
      if (partial.is_object()) {
        for (const Member& member : partial.as_object()) {
          merged.insert_or_assign(member.key, member.value);
        }
      }
      // Written even when the id was generated, so the new document keeps its identity.
      merged.insert_or_assign(std::string(kIdField), Value(id));
    }
    // The found document goes in the same commit as its replacement is added; when either
    // fails the writer is rolled back and the old document stays live.
    mark_deleted_with_children(writer, *found->segment, found->doc);
    IdReplacer ids(writer, [this] { return snapshot(); });
    KESA_TRY(ids.add(source));
    KESA_TRY(writer.commit());
    return true;
  });
}

Result<uint64_t> IndexEngine::delete_by_query(const Value& query) {
  KESA_ASSIGN_OR_RETURN(const std::shared_ptr<const Query> clause, parse_query_clause(query));
  return write<uint64_t>([&](IndexWriter& writer) -> Result<uint64_t> {
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<const SearchSnapshot> current, snapshot());
    MatchLists matches(current->segments.size());
    KESA_TRY(collect_matches(*current, *clause, live_docs_of(current->deletions), matches));
    // Every match was collected before the first mark, so the marks cannot change what matched.
    uint64_t marked = 0;
    for (size_t i = 0; i < current->segments.size(); ++i) {
      for (uint32_t doc : matches.docs(i)) {
        mark_deleted_with_children(writer, *current->segments[i], doc);
      }
      marked += matches.docs(i).size();
    }
    // Nothing to store when nothing matched.
    if (marked > 0) KESA_TRY(writer.commit());
    return marked;
  });
}

}  // namespace kesa
