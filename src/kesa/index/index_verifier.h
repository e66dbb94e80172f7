// A full read of an index file that reports what it finds instead of failing on it: both roots,
// their directories, every segment of the commit an open would use, every component against its
// checksum, every posting list, column and stored source decoded, and the references between
// them (document counts, deletion sets inside their segments, free space apart from live
// segments, the high-water mark). Writes nothing. A commit by another process during the read
// makes it read again (a few times), so the report describes one commit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kesa/core/value.h"
#include "kesa/storage/file_system.h"

namespace kesa {

struct VerifyReport {
  std::vector<std::string> problems;  // one sentence each; empty when the file is sound
  uint64_t generation = 0;            // of the commit read
  bool fell_back = false;             // the active root failed and the other one was read
  uint64_t roots = 0;                 // root slots naming a sound directory
  uint64_t segments = 0;
  uint64_t documents = 0;             // nested children included
  uint64_t deleted_documents = 0;
  uint64_t components = 0;
  uint64_t terms = 0;
  uint64_t postings = 0;              // (term, document) pairs
  uint64_t columns = 0;
  uint64_t sources = 0;

  bool ok() const { return problems.empty(); }
  // {"ok", "problems", "generation", "fell_back", and the counts by the names above}.
  Value to_value() const;
};

VerifyReport verify_index_file(FileSystem& fs, const std::string& path);

}  // namespace kesa
