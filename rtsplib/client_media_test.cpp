// The set-up media of the client: what it does with received SRTP packets.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "rtsplib/client_driver.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::detail {
namespace {

using namespace std::chrono_literals;

common::Bytes Key() {
  common::Bytes k(SRTPKeyLength);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

common::Bytes RTP(uint32_t ssrc, uint16_t seq) {
  rtp::Packet p;
  p.Version = 2;
  p.PayloadType = 0;
  p.SequenceNumber = seq;
  p.Timestamp = seq * 160U;
  p.SSRC = ssrc;
  p.Payload = common::SharedBytes(common::Bytes(160, 0xFF));
  return *p.Marshal();
}

// The remote SSRC of a protected media is taken from the first packet that
// passes authentication: a forged packet that comes first neither pins its
// SSRC nor locks the real stream out; a later authentic packet of another
// SSRC is refused.
TEST(ClientMedia, SRTPRemoteSSRCPinnedAfterAuthentication) {
  common::Runtime rt{1};
  common::ManualClock clock;
  std::mutex mutex;
  std::vector<std::string> errors;
  ClientConf conf;
  conf.Runtime = &rt;
  conf.MaxPacketSize = 1472;
  conf.OnDecodeError = [&](const common::Error& e) {
    std::lock_guard lock(mutex);
    errors.emplace_back(e.Message());
  };
  conf.OnPacketsLost = [](uint64_t) {};
  auto core = std::make_shared<ClientCore>(conf, clock, 5s);

  auto f = std::make_shared<format::G711>();
  f->MULaw = true;
  f->SampleRate = 8000;
  f->ChannelCount = 1;
  auto media = std::make_shared<description::Media>();
  media->Type = description::MediaTypeAudio;
  media->Formats.push_back(f);

  auto in = std::make_shared<WrappedSRTPContext>();
  in->Key = Key();
  ASSERT_TRUE(in->Initialize());
  WrappedSRTPContext server;
  server.Key = Key();
  ASSERT_TRUE(server.Initialize());

  auto cm = std::make_shared<ClientMedia>(core.get(), media, nullptr, nullptr, 0, std::map<uint8_t, uint32_t>{{0, 7}});
  cm->SRTPIn = in;
  cm->Initialize();
  ClientFormat* cf = cm->Formats().at(0).get();
  int received = 0;
  cf->OnPacketRTP = [&](const rtp::Packet&) { ++received; };

  auto feed = [&](common::Bytes b) { return cm->ReadRTPTCPPlay(b, b.size()); };
  auto sealed = [&](uint32_t ssrc, uint16_t seq) {
    auto b = RTP(ssrc, seq);
    EXPECT_TRUE(server.EncryptRTP(b));
    return b;
  };

  // Forged: plain, with a tag-sized tail that does not authenticate.
  auto forged = RTP(0xBAD, 1);
  forged.resize(forged.size() + SRTPOverhead, 0);
  EXPECT_FALSE(feed(forged));
  EXPECT_FALSE(cf->RemoteSSRC().has_value());

  (void)feed(sealed(0xAAAA, 1));
  EXPECT_EQ(cf->RemoteSSRC(), std::optional<uint32_t>(0xAAAA));
  (void)feed(sealed(0xAAAA, 2));
  EXPECT_FALSE(feed(sealed(0xCCCC, 3)));
  EXPECT_EQ(cf->RemoteSSRC(), std::optional<uint32_t>(0xAAAA));
  EXPECT_EQ(received, 2);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(errors[1], "received packet with wrong SSRC 52428, expected 43690");
  }
  EXPECT_EQ(cm->Stats().InboundRTPPacketsInError, 2U);
  boost::asio::co_spawn(rt.Context(), cm->Close(), boost::asio::use_future).get();
}

}  // namespace
}  // namespace rivelka::detail
