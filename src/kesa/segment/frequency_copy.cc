#include "kesa/segment/frequency_copy.h"

#include <atomic>
#include <string>
#include <vector>

#include "kesa/segment/postings.h"

namespace kesa {
namespace {

std::atomic<uint32_t> g_frequency_copy_min_docs{kDefaultFrequencyCopyMinDocs};

}  // namespace

uint32_t frequency_copy_min_docs() {
  return g_frequency_copy_min_docs.load(std::memory_order_relaxed);
}

void set_frequency_copy_min_docs(uint32_t docs) {
  g_frequency_copy_min_docs.store(docs, std::memory_order_relaxed);
}

Result<FrequencyCopy> FrequencyCopy::build(std::span<const uint8_t> positional_list) {
  KESA_ASSIGN_OR_RETURN(PositionalPostingCursor cursor,
                        PositionalPostingCursor::open(positional_list));
  // doc_freq was checked against the list's bytes when the cursor opened, so this is bounded.
  std::vector<DocFreq> postings;
  postings.reserve(cursor.doc_freq());
  constexpr size_t kRun = 128;
  uint32_t docs[kRun];
  uint32_t freqs[kRun];
  for (size_t n; (n = cursor.next_batch(docs, freqs, kRun)) > 0;) {
    for (size_t i = 0; i < n; ++i) postings.push_back(DocFreq{docs[i], freqs[i]});
  }
  KESA_TRY(cursor.status());
  if (postings.size() != cursor.doc_freq()) {
    return Error::index_corrupted("posting list: holds " + std::to_string(postings.size()) +
                                  " documents; its header says " +
                                  std::to_string(cursor.doc_freq()));
  }
  FrequencyCopy copy;
  // The walk checked what the encoder requires (increasing documents, within a segment's
  // bounds), so a failure here is damage the walk could not see.
  if (Result<void> encoded = encode_block_postings(postings, copy.bytes_); !encoded.ok()) {
    return Error::index_corrupted("posting list: " + encoded.error().message());
  }
  copy.bytes_.shrink_to_fit();
  return copy;
}

}  // namespace kesa
