// Offers from a peer, answered as a reader (every codec it takes in, data
// channels) and as a publisher (one VP8 and one Opus track). An answer is
// SDP that parses again, with one media section per offered one.
#include <cstdint>
#include <cstdlib>

#include "rtsplib/sdp/session_description.hpp"
#include "webrtclib/jsep/answer.hpp"
#include "webrtclib/jsep/jsep_fuzz_util.hpp"

namespace {

using namespace webrtclib;

using jsep::fuzzing::PublishCodecs;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const jsep::CodecRegistry incoming = jsep::IncomingCodecs();
  static const jsep::CodecRegistry publish = PublishCodecs();
  const std::string_view offer(reinterpret_cast<const char*>(data), size);
  for (bool publishing : {false, true}) {
    jsep::AnswerSettings s;
    s.Codecs = publishing ? &publish : &incoming;
    s.Publish = publishing;
    s.Tracks = {{jsep::MediaKind::Video, "s", "v", 1, 2, "c"}, {jsep::MediaKind::Audio, "s", "a", 3, 0, "c"}};
    s.DataChannels = true;
    s.ICE = {"ufrag", "0123456789012345678901"};
    s.Fingerprint = {"sha-256", common::Bytes(32, 0xab)};
    auto answer = jsep::CreateAnswer(offer, s);
    if (!answer) continue;
    rivelka::sdp::SessionDescription sd;
    if (!sd.Unmarshal(common::ByteView(reinterpret_cast<const uint8_t*>(answer->SDP.data()), answer->SDP.size()))) {
      std::abort();
    }
    if (sd.MediaDescriptions.size() != answer->Media.size()) std::abort();
  }
  return 0;
}
