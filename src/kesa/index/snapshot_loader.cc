#include "kesa/index/snapshot_loader.h"

#include <unordered_map>
#include <vector>

#include "kesa/storage/single_file.h"

namespace kesa {

Result<std::shared_ptr<const SearchSnapshot>> build_snapshot(
    FileSystem& fs, const std::string& path, const SearchSnapshot* previous,
    std::shared_ptr<const AnalyzerRegistry> analyzers, const Mapping& mapping, uint64_t version) {
  std::unordered_map<uint64_t, std::shared_ptr<SegmentReader>> reusable;
  if (previous != nullptr) {
    for (const auto& reader : previous->segments) reusable.emplace(reader->segment_id(), reader);
  }
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<SingleFile> file, SingleFile::open(fs, path));
  std::vector<std::shared_ptr<SegmentReader>> segments;
  for (const SegmentEntry& entry : file->segments()) {
    if (auto it = reusable.find(entry.segment_id); it != reusable.end()) {
      segments.push_back(it->second);
      continue;
    }
    KESA_ASSIGN_OR_RETURN(Bytes bytes, file->read_segment(entry.segment_id));
    KESA_ASSIGN_OR_RETURN(std::shared_ptr<SegmentReader> reader,
                          SegmentReader::open(std::move(bytes)));
    if (reader->segment_id() != entry.segment_id) {
      return Error::index_corrupted("segment " + std::to_string(entry.segment_id) +
                                    " holds segment id " + std::to_string(reader->segment_id()));
    }
    segments.push_back(std::move(reader));
  }
  return make_search_snapshot(std::move(segments), std::move(analyzers), mapping, version);
}

}  // namespace kesa
