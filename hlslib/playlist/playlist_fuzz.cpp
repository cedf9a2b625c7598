// Fuzz target: the playlist reader of both kinds. What reads, written and
// read again, must be the same record once rounded as writing rounds
// (durations, dates, frame rates), unless it holds a value the writer cannot
// carry (quotes, carriage returns, a duration that rounds to 0); written a
// second time it must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hlslib/playlist/media.hpp"
#include "hlslib/playlist/multivariant.hpp"
#include "hlslib/playlist/round_trip_test_util.hpp"

namespace {

using namespace sundrel::playlist;

template <typename T>
void CheckRoundTrip(const T& first) {
  if (!testing::Writable(first)) return;
  const std::string text = *first.Marshal();
  auto again = Unmarshal(common::AsBytes(text));
  if (!again) std::abort();
  const auto* second = dynamic_cast<const T*>(again->get());
  if (second == nullptr) std::abort();
  if (!(*second == testing::Normalize(first))) std::abort();
  if (*second->Marshal() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ByteView input(data, size);
  bool media_read = false;
  bool multivariant_read = false;
  if (auto pl = Unmarshal(input)) {
    if (const auto* m = dynamic_cast<const Media*>(pl->get())) {
      CheckRoundTrip(*m);
      media_read = true;
    }
    if (const auto* m = dynamic_cast<const Multivariant*>(pl->get())) {
      CheckRoundTrip(*m);
      multivariant_read = true;
    }
  }
  // Each reader also sees what the kind detection did not give it.
  if (!media_read) {
    Media media;
    if (media.Unmarshal(input)) CheckRoundTrip(media);
  }
  if (!multivariant_read) {
    Multivariant multivariant;
    if (multivariant.Unmarshal(input)) CheckRoundTrip(multivariant);
  }
  return 0;
}
