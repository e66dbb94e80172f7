/*
 * Reads one index file without writing and turns each failure into a sentence in a VerifyReport
 * instead of stopping. verify_index_file keeps rerunning verify_commit until the file header reads
 * the same before and after a pass. verify_commit loads the header and both roots, takes the first
 * loadable directory as the commit, and checks its layout, duplicate segment ids and metadata. It
 * then hands every segment to a Verifier, which adds up counts and records each segment's document
 * count. The deletion-set check has to run last, because it compares marks against the document
 * counts gathered while the segments were read.
 */
#include "kesa/index/index_verifier.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "kesa/core/json.h"
#include "kesa/index/metadata.h"
#include "kesa/segment/reader.h"
#include "kesa/storage/single_file.h"

namespace kesa {
namespace {

// Writes through a reference into the caller's report, so problems and counts gathered by several
// calls all land in one VerifyReport.
class Verifier {
 public:
  explicit Verifier(VerifyReport& report) : report_(report) {}

  void problem(std::string text) { report_.problems.push_back(std::move(text)); }
  // Records a failed step; true when it succeeded.
  template <typename T>
  bool check(const Result<T>& result, const std::string& what) {
    if (result.ok()) return true;
    problem(what + ": " + result.error().display());
    return false;
  }

  void segment(const File& file, const SegmentEntry& entry, const DeletionSet& deletions);
  // The document count of each segment read whole.
  const std::map<uint64_t, uint32_t>& doc_counts() const { return doc_counts_; }

 private:
  void postings(const SegmentReader& reader, const std::string& where);
  void columns(const SegmentReader& reader, const std::string& where);
  void sources(const SegmentReader& reader, const std::string& where);
  void vectors_and_geo(const SegmentReader& reader, const std::string& where);

  VerifyReport& report_;
  // Holds only segments whose bytes were read and opened; a missing id later means that segment's
  // failure is already reported.
  std::map<uint64_t, uint32_t> doc_counts_;
};

void Verifier::segment(const File& file, const SegmentEntry& entry, const DeletionSet& deletions) {
  const std::string where = "segment " + std::to_string(entry.segment_id);
  Result<Bytes> bytes = read_segment_bytes(file, entry);
  if (!check(bytes, where)) return;
  // Opening checks every component's checksum and the document count against the components.
  Result<std::shared_ptr<SegmentReader>> opened = SegmentReader::open(std::move(bytes).value());
  if (!check(opened, where)) return;
  const SegmentReader& reader = **opened;
  ++report_.segments;
  report_.components += reader.header().components.size();
  report_.documents += reader.doc_count();
  // Counts are added only after a successful open, so a segment that fails to read or open adds
  // nothing to any total.
  doc_counts_[entry.segment_id] = reader.doc_count();
  // A mismatched id is reported, but the remaining checks still run on the segment.
  if (reader.segment_id() != entry.segment_id) {
    problem(where + " holds segment id " + std::to_string(reader.segment_id()));
  }
  // The deletion marks are only counted here; whether they fall inside the segment is checked
  // later, in verify_commit.
  report_.deleted_documents += deletions.count(entry.segment_id);
  postings(reader, where);
  columns(reader, where);
  sources(reader, where);
  vectors_and_geo(reader, where);
}

void Verifier::postings(const SegmentReader& reader, const std::string& where) {
  // Opening checks every norms block against the document count.
  Result<const InvertedIndexReader*> inverted = reader.inverted_index();
  if (!check(inverted, where + " inverted index")) return;
  const uint32_t doc_count = reader.doc_count();
  for (const InvertedIndexReader::Section& section : (*inverted)->sections()) {
    const std::string field = where + " field " + std::to_string(section.field_id);
    for (uint32_t i = 0; i < section.dict.term_count(); ++i) {
      Result<std::optional<TermEntry>> term = section.dict.term_at(i);
      // A failed or absent term returns from the whole postings check, so the segment's later
      // terms and fields are not visited.
      if (!check(term, field + " term " + std::to_string(i)) || !*term) return;
      Result<std::optional<DocPostingCursor>> cursor =
          (*inverted)->doc_postings(section, **term);
      const std::string list = field + " term " + std::to_string(i) + " postings";
      if (!check(cursor, list) || !*cursor) return;
      ++report_.terms;
      uint64_t seen = 0;
      // Starting at -1 lets document 0 pass, and the <= test requires strictly increasing ids: for
      // 0, 3, 3 the second 3 is reported; in a segment of 10 documents, id 10 is reported.
      int64_t previous = -1;
      for (uint32_t doc = (*cursor)->next(); doc != NO_MORE_DOCS; doc = (*cursor)->next()) {
        if (doc >= doc_count || static_cast<int64_t>(doc) <= previous) {
          problem(list + " name document " + std::to_string(doc) + " after " +
                  std::to_string(previous) + " in a segment of " + std::to_string(doc_count));
          return;
        }
        previous = doc;
        ++seen;
      }
      // A read error is taken from status() after the loop, before seen is compared with the list
      // header's doc_freq.
      if (!check((*cursor)->status(), list)) return;
      if (seen != (*cursor)->doc_freq()) {
        problem(list + " hold " + std::to_string(seen) + " documents; the list header says " +
                std::to_string((*cursor)->doc_freq()));
      }
      // Only lists that pass the order and status checks add to postings; a mismatch with doc_freq
      // still adds what was seen.
      report_.postings += seen;
    }
  }
}

void Verifier::columns(const SegmentReader& reader, const std::string& where) {
  for (const FieldRecord& field : reader.header().fields) {
    // Only fields flagged with doc values carry a column.
    if ((field.flags & kFieldFlagDocValues) == 0) continue;
    Result<std::optional<Column>> column = reader.column(field.field_id);
    const std::string what = where + " column of " + field.name;
    if (!check(column, what) || !*column) continue;
    ++report_.columns;  // its length was checked against the document count when opened
    // Each document's value is read and thrown away, which makes the whole column decode once.
    for (uint32_t doc = 0; doc < reader.doc_count(); ++doc) (void)(*column)->value(doc);
  }
}

void Verifier::sources(const SegmentReader& reader, const std::string& where) {
  for (uint32_t doc = 0; doc < reader.doc_count(); ++doc) {
    const std::string what = where + " document " + std::to_string(doc);
    Result<std::optional<std::string>> source = reader.get_source(doc);
    // The first bad document ends the source check for this segment, so sources counts only the
    // documents before it.
    if (!check(source, what)) return;
    if (!*source) {
      problem(what + " has no stored source");
      return;
    }
    // A stored source must also parse as JSON to be counted.
    if (!check(parse_json(**source), what + " source")) return;
    ++report_.sources;
  }
}

// Vector and geo fields are only opened, and an open failure is reported; every other field type
// is skipped.
void Verifier::vectors_and_geo(const SegmentReader& reader, const std::string& where) {
  for (const FieldRecord& field : reader.header().fields) {
    const std::string what = where + " field " + field.name;
    if (field.type == FieldType::kDenseVector) {
      check(reader.vectors(field.field_id), what);
    } else if (field.type == FieldType::kGeoPoint) {
      check(reader.geo_points(field.field_id), what);
    } else if (field.type == FieldType::kGeoShape) {
      check(reader.geo_shapes(field.field_id), what);
    }
  }
}

}  // namespace

Value VerifyReport::to_value() const {
  Array problem_values;
  problem_values.reserve(problems.size());
  for (const std::string& text : problems) problem_values.emplace_back(text);
  Object out;
  out.insert_or_assign("ok", ok());
  out.insert_or_assign("problems", Value(std::move(problem_values)));
  out.insert_or_assign("generation", generation);
  out.insert_or_assign("fell_back", fell_back);
  out.insert_or_assign("roots", roots);
  out.insert_or_assign("segments", segments);
  out.insert_or_assign("documents", documents);
  out.insert_or_assign("deleted_documents", deleted_documents);
  out.insert_or_assign("components", components);
  out.insert_or_assign("terms", terms);
  out.insert_or_assign("postings", postings);
  out.insert_or_assign("columns", columns);
  out.insert_or_assign("sources", sources);
  return Value(std::move(out));
}

namespace {

// One read of the commit the header names, reporting everything found.
VerifyReport verify_commit(const File& file, const std::string& path) {
  VerifyReport report;
  Verifier verifier(report);
  Result<FileHeader> header = read_header_of(file, path);
  // Without a readable header nothing else can be found, so the report holds just that one
  // problem.
  if (!verifier.check(header, "header")) return report;

  // Both roots: the fallback must be sound too, or the next damage loses the index.
  const uint8_t active = header->active;
  std::optional<Directory> chosen;
  std::optional<Directory> fallback;
  uint64_t chosen_block = 0;
  // The active slot comes first and then 1 - active: with active = 1 the order is 1, 0. Because of
  // this order the active root wins whenever it loads.
  for (uint8_t slot : {active, static_cast<uint8_t>(1 - active)}) {
    const RootPointer& root = header->roots[slot];
    const std::string name = std::string(slot == active ? "active" : "inactive") + " root";
    Result<RootLoad> load = load_root(file, root);
    if (!verifier.check(load, name)) continue;
    // Only kFailed is reported as a problem; any other outcome that is not kLoaded is neither
    // counted nor reported.
    if (load->outcome == RootLoad::Outcome::kFailed) {
      verifier.problem(name + ": " + load->failure);
    } else if (load->outcome == RootLoad::Outcome::kLoaded) {
      ++report.roots;
      // The first directory that loads becomes the commit checked below, so fell_back is true only
      // when the active root did not load and the inactive one did.
      if (!chosen) {
        chosen = std::move(load->directory);
        chosen_block = root.block;
        report.fell_back = slot != active;
      } else {
        fallback = std::move(load->directory);
      }
    }
  }
  // When neither root is present, the report comes back with no problems and zero counts.
  if (!chosen) {
    if (header->roots[0].present || header->roots[1].present) {
      verifier.problem("no root names a readable directory");
    }
    return report;
  }
  const Directory& directory = *chosen;
  // The generation is the highest among the chosen directory's entries, and zero when it lists no
  // segments.
  for (const SegmentEntry& e : directory.entries) {
    report.generation = std::max(report.generation, e.generation);
  }

  // The layout check covers free extents against live segments and the high-water mark.
  verifier.check(check_directory_layout(directory, chosen_block), "directory");
  // ids is reused below to check that every deletion set names a listed segment.
  std::set<uint64_t> ids;
  for (const SegmentEntry& e : directory.entries) {
    if (!ids.insert(e.segment_id).second) {
      verifier.problem("directory lists segment " + std::to_string(e.segment_id) + " twice");
    }
  }

  Result<IndexMetadata> metadata = decode_index_metadata(directory.metadata);
  DeletionSet deletions;
  // If the metadata does not decode, deletions stays empty, so no marks are counted or checked
  // against segments.
  if (verifier.check(metadata, "metadata")) deletions = std::move(metadata->deletions);
  for (const SegmentEntry& entry : directory.entries) verifier.segment(file, entry, deletions);

  // The fallback commit's own segments (those the commit in use removed) must be whole too.
  if (fallback) {
    for (const SegmentEntry& entry : fallback->entries) {
      // Whole entries are compared with ==, so a fallback segment identical to one in the commit
      // is skipped as already verified. Fallback-only segments are opened but not added to the
      // report's totals.
      if (std::find(directory.entries.begin(), directory.entries.end(), entry) !=
          directory.entries.end()) {
        continue;
      }
      Result<Bytes> bytes = read_segment_bytes(file, entry);
      const std::string what = "inactive root's segment " + std::to_string(entry.segment_id);
      if (verifier.check(bytes, what)) {
        verifier.check(SegmentReader::open(std::move(bytes).value()), what);
      }
    }
  }

  // This depends on the segment loop above having filled doc_counts().
  for (const DeletionSet::SegmentMarks& marks : deletions.marks()) {
    const std::string what = "deletion set of segment " + std::to_string(marks.segment_id);
    if (!ids.contains(marks.segment_id)) {
      verifier.problem(what + ": no such segment");
      continue;
    }
    auto count = verifier.doc_counts().find(marks.segment_id);
    if (count == verifier.doc_counts().end()) continue;  // the segment's own problem is reported
    // marks.largest is a document number, so it must stay below the count: in a segment of 10
    // documents, a mark on 10 is reported.
    if (marks.largest >= count->second) {
      verifier.problem(what + " marks document " + std::to_string(marks.largest) +
                       " of a segment of " + std::to_string(count->second));
    }
  }
  return report;
}

}  // namespace

VerifyReport verify_index_file(FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<File>> opened = fs.open_read_only(path);
  if (!opened.ok()) {
    VerifyReport report;
    // An unopenable file gives a report with this single problem.
    Verifier(report).check(opened, "cannot open " + path);
    return report;
  }
  // A writer in another process may commit while the file is read, and a commit may reuse the
  // blocks of segments only the older root still names. A report is kept only when the header
  // was the same before and after the read; otherwise the file is read again.
  constexpr int kAttempts = 5;
  VerifyReport report;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Waits 10, 20, 30 and then 40 ms before the second through fifth passes.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    Result<FileHeader> before = read_header(**opened);
    report = verify_commit(**opened, path);
    Result<FileHeader> after = read_header(**opened);
    // If either header read fails, the headers cannot be compared, so this pass's report is
    // returned as it is.
    if (!before.ok() || !after.ok() || *before == *after) return report;
  }
  // After five changed headers, the last pass's report is returned with this warning appended.
  report.problems.push_back("the file was committed to during each of " +
                            std::to_string(kAttempts) +
                            " reads; the problems above may come from those commits");
  return report;
}

}  // namespace kesa
