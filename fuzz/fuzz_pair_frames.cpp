// fuzz-link: hv_client_broker
// The paired link's frame reader takes whatever the partner writes. The first input byte picks
// how the rest is split into reads; whatever the split, the same messages must come out, each
// within the bound, and the bytes taken plus the bytes held must be the bytes put.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/broker/hv_pair_frame_reader.h"

namespace {

std::vector<std::string> ReadAll(const uint8_t* data, size_t size, size_t step, bool* failed,
                                 size_t* held) {
  HVPairFrameReader reader;
  std::vector<std::string> out;
  size_t taken = 0;
  size_t put = 0;
  std::string text;
  for (size_t at = 0; at < size; at += step) {
    const size_t n = size - at < step ? size - at : step;
    reader.put(data + at, n);
    if (!reader.failed()) put += n;
    while (reader.next(&text)) {
      if (text.size() > HVPairFrameReader::kMaxMessage) abort();
      taken += 4 + text.size();
      out.push_back(text);
    }
    if (!reader.failed() && taken + reader.offset() != put) abort();
  }
  *failed = reader.failed();
  *held = reader.offset();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 17;
  bool failed_whole = false, failed_split = false;
  size_t held_whole = 0, held_split = 0;
  const auto whole = ReadAll(data + 1, size - 1, size, &failed_whole, &held_whole);
  const auto split = ReadAll(data + 1, size - 1, step, &failed_split, &held_split);
  if (whole != split || failed_whole != failed_split) abort();
  if (!failed_whole && held_whole != held_split) abort();
  return 0;
}
