// Answers from a peer applied to two offers of this side: a reader's
// (every codec it takes in, data channels) and a publisher's (one VP8 and
// one Opus track). An applied answer has one entry per offered section and
// keeps only offered payload types.
#include <cstdint>
#include <cstdlib>

#include "webrtclib/jsep/jsep_fuzz_util.hpp"
#include "webrtclib/jsep/offer.hpp"

namespace {

using namespace webrtclib;

using jsep::fuzzing::PublishCodecs;

jsep::Offer MakeOffer(const jsep::CodecRegistry& reg, bool publishing) {
  jsep::OfferSettings s;
  s.Codecs = &reg;
  const auto dir = publishing ? jsep::Direction::SendOnly : jsep::Direction::RecvOnly;
  s.Transceivers = {{jsep::MediaKind::Video, dir, {jsep::MediaKind::Video, "s", "v", 1, 2, "c"}},
                    {jsep::MediaKind::Audio, dir, {jsep::MediaKind::Audio, "s", "a", 3, 0, "c"}}};
  s.DataChannels = !publishing;
  s.ICE = {"ufrag", "0123456789012345678901"};
  s.Fingerprint = {"sha-256", common::Bytes(32, 0xab)};
  auto offer = jsep::CreateOffer(s);
  if (!offer) std::abort();
  return std::move(*offer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const jsep::CodecRegistry incoming = jsep::IncomingCodecs();
  static const jsep::CodecRegistry publish = PublishCodecs();
  static const jsep::Offer offers[] = {MakeOffer(incoming, false), MakeOffer(publish, true)};
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  for (const jsep::Offer& offer : offers) {
    auto applied = jsep::ApplyAnswer(answer, offer, jsep::ICECredentials{"prev", "0123456789012345678901"});
    if (!applied) continue;
    if (applied->Media.size() != offer.Media.size()) std::abort();
    for (size_t i = 0; i < offer.Media.size(); ++i) {
      for (const auto& c : applied->Media[i].Codecs) {
        bool offered = false;
        for (const auto& o : offer.Media[i].Codecs) offered = offered || o == c;
        if (!offered) std::abort();
      }
    }
  }
  return 0;
}
