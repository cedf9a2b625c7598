// Runs a path's stream between real peers: units written into a Stream, RTP
// taken from a reader of it and sent to ffmpeg.
//
//   stream_rtp payloads IN.mp4 OUT.sdp VPORT APORT
//       writes the H.264 and AAC samples of IN.mp4 as payloads (the writer of
//       a publisher without RTP); a reader of both formats collects the RTP
//       packets the stream makes.
//   stream_rtp rtp IN.sdp IN_VPORT IN_APORT OUT.sdp VPORT APORT MAX_PAYLOAD CLEAR_MARKERS
//       prints "listening" and receives the RTP that a peer sends to IN_VPORT
//       and IN_APORT, until a line on standard input (the sender is done)
//       and then 200 ms without a packet; reads IN.sdp, the sender's
//       description of video and audio, and writes each packet as a unit (the
//       writer
//       of an RTSP publisher: PTS from the RTP timestamp), with the stream's
//       largest RTP payload MAX_PAYLOAD and, when CLEAR_MARKERS is 1, the
//       video packets' marker bits cleared.
//
// Both then write OUT.sdp from the stream's OutDescCopy (media ports VPORT
// and APORT on 127.0.0.1), print "ready", wait for a line on standard input
// (the receiver listens), send the collected packets to VPORT and APORT at
// their pace, print "sent N" (the units of the first media), wait for a line
// (the receiver has taken them), send an RTCP BYE to the RTCP ports so that
// the receiver ends, and print one JSON object: per media the units and packets
// the reader got and the units whose PTS is not that of their access unit;
// for "rtp" also the packets that left unchanged, the SSRCs, whether the
// sequence numbers run without a gap and the largest payload; and the
// stream's log lines.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <limits>
#include <vector>

#include "common/format.hpp"
#include "common/runtime.hpp"
#include "internal/logger/writer.hpp"
#include "internal/stream/stream.hpp"
#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/formats/mp4/io.hpp"
#include "medialib/formats/pmp4/presentation.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/rtpav1/decoder.hpp"
#include "rtsplib/format/rtph264/decoder.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/sdp/session_description.hpp"
#include "tests/e2e/tools/rtp_tool.hpp"

namespace e2e_tools::stream_rtp {

namespace {

using namespace std::chrono_literals;
using namespace velm;
namespace fmt = rivelka::format;
using rivelka::description::Media;
using rivelka::description::Session;
using rivelka::rtp::Packet;

class Lines final : public logger::Writer {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What the reader got of one media.
struct Out {
  std::vector<Packet> packets;
  std::vector<std::pair<int64_t, size_t>> unit_packets;  // PTS, index of its first packet
  int units_with_payload = 0;
  int pts_mismatches = 0;
};

class Harness {
 public:
  // A stream of the description and its writer.
  Harness(std::shared_ptr<Session> desc, bool use_rtp, int max_payload) {
    s_.OrigDesc = std::move(desc);
    s_.RTPMaxPayloadSize = max_payload;
    Start();
    sub_ = std::make_unique<stream::SubStream>();
    sub_->Stream = &s_;
    sub_->UseRTPPackets = use_rtp;
    if (auto st = sub_->Initialize(); !st) e2e::Die(st.error().String());
    Attach();
  }

  // An always-available stream of the configured tracks, written by its
  // offline content.
  explicit Harness(std::vector<conf::AlwaysAvailableTrack> tracks) {
    s_.AlwaysAvailable = true;
    s_.AlwaysAvailableTracks = std::move(tracks);
    s_.ReplaceNTP = true;
    s_.RTPMaxPayloadSize = 1460;
    Start();
    Attach();
  }

  ~Harness() {
    s_.RemoveReader(reader_);
    sub_.reset();
    s_.Close();
  }

  void Write(size_t media, unit::Unit u) {
    const auto& m = s_.OrigDesc->Medias[media];
    ++written_;
    sub_->WriteUnit(*m, *m->Formats[0], std::move(u));
  }

  // A publisher of `desc` takes over the always-available stream; it leaves
  // with Leave.
  void Publish(std::shared_ptr<Session> desc) {
    pub_desc_ = std::move(desc);
    sub_ = std::make_unique<stream::SubStream>();
    sub_->Stream = &s_;
    sub_->InDesc = pub_desc_;
    if (auto st = sub_->Initialize(); !st) e2e::Die(st.error().String());
  }
  void WritePublished(size_t media, unit::Unit u) {
    const auto& m = pub_desc_->Medias[media];
    sub_->WriteUnit(*m, *m->Formats[0], std::move(u));
  }
  void Leave() {
    sub_.reset();
    if (auto st = s_.StartOfflineSubStream(); !st) e2e::Die(st.error().String());
  }

  // The units with payloads that the reader got of a media.
  std::vector<unit::Payload> Payloads(size_t media) {
    std::lock_guard lock(mutex_);
    return payloads_[media];
  }

  // Waits until the reader took every unit written.
  void Settle() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (delivered_ + reader_.OutboundFramesDiscarded() >= written_) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  // The outgoing description as SDP for a receiver on 127.0.0.1.
  std::string SDP(const std::vector<int>& ports) {
    auto text = s_.OutDescCopy()->Marshal();
    if (!text) e2e::Die(text.error().String());
    std::string sdp(text->begin(), text->end());
    auto replace = [&](const std::string& from, const std::string& to) {
      const auto pos = sdp.find(from);
      if (pos == std::string::npos) e2e::Die("SDP without " + from);
      sdp.replace(pos, from.size(), to);
    };
    replace("c=IN IP4 0.0.0.0", "c=IN IP4 127.0.0.1");
    for (size_t i = 0; i < ports.size(); ++i) {
      const std::string type = s_.OrigDesc->Medias[i]->Type;
      replace("m=" + type + " 0 ", "m=" + type + " " + std::to_string(ports[i]) + " ");
    }
    return sdp;
  }

  stream::Stream& S() { return s_; }
  std::vector<Out>& Results() { return out_; }
  Lines& Log() { return log_; }
  std::function<int64_t(size_t, const unit::Unit&)> expected_pts_;
  // Units before these PTS are not sent (a reader that joined an
  // always-available stream starts at the next key frame).
  std::vector<int64_t> start_pts_ = std::vector<int64_t>(8, std::numeric_limits<int64_t>::min());

 private:
  void Start() {
    s_.WriteQueueSize = 4096;
    s_.Parent = &log_;
    s_.Runtime = &runtime_;
    if (auto st = s_.Initialize(); !st) e2e::Die(st.error().String());
  }

  void Attach() {
    out_.resize(s_.OrigDesc->Medias.size());
    payloads_.resize(s_.OrigDesc->Medias.size());
    for (size_t i = 0; i < s_.OrigDesc->Medias.size(); ++i) {
      const auto& m = s_.OrigDesc->Medias[i];
      reader_.OnData(m, m->Formats[0], [this, i](const unit::Unit& u) {
        std::lock_guard lock(mutex_);
        Out& o = out_[i];
        o.unit_packets.emplace_back(u.PTS, o.packets.size());
        o.packets.insert(o.packets.end(), u.RTPPackets.begin(), u.RTPPackets.end());
        if (!u.NilPayload()) {
          ++o.units_with_payload;
          if (expected_pts_ && expected_pts_(i, u) != u.PTS) ++o.pts_mismatches;
          payloads_[i].push_back(u.Payload);
        }
        ++delivered_;
        return common::Status();
      });
    }
    reader_.Parent = &log_;
    if (auto st = s_.AddReader(reader_); !st) e2e::Die(st.error().String());
  }

  common::Runtime runtime_{4};
  Lines log_;
  stream::Stream s_;
  std::unique_ptr<stream::SubStream> sub_;
  std::shared_ptr<Session> pub_desc_;
  stream::Reader reader_;
  std::vector<std::vector<unit::Payload>> payloads_;
  std::mutex mutex_;
  std::vector<Out> out_;
  uint64_t delivered_ = 0;
  uint64_t written_ = 0;
};

// ---- sending to the receiver ----

// Sends the collected packets; returns the units sent per media.
std::vector<int> SendAll(Harness& h, const std::vector<int>& ports) {
  const int fd = e2e::UDPSocket();
  const auto& out = h.Results();
  // The units of all medias in PTS order (as seconds), at their pace.
  struct Item {
    double at;
    size_t media;
    size_t first, last;
  };
  std::vector<Item> items;
  for (size_t m = 0; m < out.size(); ++m) {
    const int rate = h.S().OrigDesc->Medias[m]->Formats[0]->ClockRate();
    const auto& up = out[m].unit_packets;
    for (size_t u = 0; u < up.size(); ++u) {
      const size_t last = u + 1 < up.size() ? up[u + 1].second : out[m].packets.size();
      if (up[u].second == last || up[u].first < h.start_pts_[m]) continue;
      items.push_back({static_cast<double>(up[u].first) / rate, m, up[u].second, last});
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.at < b.at; });
  const auto start = std::chrono::steady_clock::now();
  const double t0 = items.empty() ? 0 : items.front().at;
  for (const auto& it : items) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(it.at - t0));
    for (size_t i = it.first; i < it.last; ++i) {
      auto bytes = out[it.media].packets[i].Marshal();
      if (!bytes) e2e::Die(bytes.error().String());
      e2e::SendTo(fd, *bytes, e2e::Loopback(ports[it.media]));
    }
  }
  close(fd);
  std::vector<int> units(out.size());
  for (const auto& it : items) ++units[it.media];
  return units;
}

// An empty receiver report and a BYE (RFC 3550 sections 6.4.2 and 6.6) in
// one compound packet for each stream: the receiver ends.
void SendBye(Harness& h, const std::vector<int>& ports) {
  const int fd = e2e::UDPSocket();
  const auto& out = h.Results();
  for (size_t m = 0; m < out.size(); ++m) {
    const uint32_t ssrc = out[m].packets.empty() ? 0 : out[m].packets.front().SSRC;
    const uint8_t s[4] = {uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
    const uint8_t rr_bye[16] = {0x80, 201, 0, 1, s[0], s[1], s[2], s[3], 0x81, 203, 0, 1, s[0], s[1], s[2], s[3]};
    e2e::SendTo(fd, rr_bye, e2e::Loopback(ports[m] + 1));
  }
  close(fd);
}

// A line of standard input (read unbuffered, as poll watches it too).
void ReadLine() {
  char c = 0;
  while (read(0, &c, 1) == 1 && c != '\n') {
  }
}

// The receiver may lag behind (its reading thread takes the packets of the
// socket long before it decodes them, and a BYE ends it at once): once sent,
// the tool says "sent" with the units of the first media and waits for a
// line before the BYE.
void Handshake(Harness& h, const std::string& sdp_path, const std::vector<int>& ports) {
  e2e::WriteFile(sdp_path, common::AsBytes(h.SDP(ports)));
  std::puts("ready");
  std::fflush(stdout);
  ReadLine();
  const auto units = SendAll(h, ports);
  std::printf("sent %d\n", units.empty() ? 0 : units[0]);
  std::fflush(stdout);
  ReadLine();
  SendBye(h, ports);
}

std::string Report(Harness& h, const std::string& extra) {
  std::string medias;
  for (const auto& o : h.Results()) {
    medias += common::Sprintf("%s{\"units\":%d,\"units_with_payload\":%d,\"packets\":%d,\"pts_mismatches\":%d}",
                              medias.empty() ? "" : ",", o.unit_packets.size(), o.units_with_payload,
                              o.packets.size(), o.pts_mismatches);
  }
  std::string log;
  for (const auto& l : h.Log().Get()) log += common::Sprintf("%s%q", log.empty() ? "" : ",", l);
  return common::Sprintf("{\"medias\":[%s],\"errors\":%d,\"log\":[%s]%s}", medias, h.S().InboundFramesInError(), log,
                         extra);
}

// ---- payloads from a file ----

int Payloads(const std::string& in, const std::string& sdp_out, int vport, int aport) {
  const common::SharedBytes file = e2e::ReadFile(in);
  pelkora::mp4::BytesReader src(file);
  pelkora::pmp4::Presentation p;
  if (auto st = p.Unmarshal(src); !st) e2e::Die(st.error().String());

  auto desc = std::make_shared<Session>();
  std::vector<const pelkora::pmp4::Track*> tracks;
  for (const auto& t : p.Tracks) {
    auto m = std::make_shared<Media>();
    if (const auto* c = std::get_if<pelkora::mp4::codecs::H264>(&t.Codec)) {
      auto f = std::make_shared<fmt::H264>();
      f->PayloadTyp = 96;
      f->PacketizationMode = 1;
      f->SafeSetParams(common::SharedBytes::Copy(c->SPS), common::SharedBytes::Copy(c->PPS));
      m->Type = "video";
      m->Formats.push_back(f);
    } else if (const auto* a = std::get_if<pelkora::mp4::codecs::MPEG4Audio>(&t.Codec)) {
      auto f = std::make_shared<fmt::MPEG4Audio>();
      f->PayloadTyp = 97;
      f->Config = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>(a->Config);
      f->SizeLength = 13;
      f->IndexLength = 3;
      f->IndexDeltaLength = 3;
      m->Type = "audio";
      m->Formats.push_back(f);
    } else {
      continue;
    }
    desc->Medias.push_back(m);
    tracks.push_back(&t);
  }
  if (tracks.size() != 2 || desc->Medias[0]->Type != "video") e2e::Die("want a file of H.264 and AAC, in order");

  Harness h(desc, false, 1460);
  // Samples of both tracks in decode order, by time.
  struct Sample {
    double at;
    size_t media;
    int64_t pts;
    const pelkora::pmp4::Sample* s;
  };
  std::vector<Sample> samples;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = *tracks[i];
    const int rate = desc->Medias[i]->Formats[0]->ClockRate();
    int64_t dts = 0;
    for (const auto& s : t.Samples) {
      const int64_t pts = (dts + s.PTSOffset) * rate / t.TimeScale;
      samples.push_back({static_cast<double>(dts) / t.TimeScale, i, pts, &s});
      dts += s.Duration;
    }
  }
  std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.at < b.at; });
  for (const auto& s : samples) {
    auto payload = s.s->GetPayload();
    if (!payload) e2e::Die(payload.error().String());
    unit::Unit u;
    u.PTS = s.pts;
    if (s.media == 0) {
      auto nalus = pelkora::h264::AVCC::Unmarshal(*payload);
      if (!nalus) e2e::Die(nalus.error().String());
      std::vector<common::SharedBytes> list;
      for (auto n : *nalus) list.push_back(payload->Sub(n));
      u.Payload = unit::PayloadH264(std::move(list));
    } else {
      u.Payload = unit::PayloadMPEG4Audio({*payload});
    }
    h.Write(s.media, std::move(u));
  }
  h.Settle();
  Handshake(h, sdp_out, {vport, aport});
  std::puts(Report(h, "").c_str());
  return 0;
}

// ---- RTP from a peer ----

int RTP(const std::string& sdp_in, int in_vport, int in_aport, const std::string& sdp_out, int vport, int aport,
        int max_payload, bool clear_markers) {
  const int sockets[2] = {e2e::Bind(in_vport), e2e::Bind(in_aport)};
  std::puts("listening");
  std::fflush(stdout);

  // Received packets in order, with the PTS a publisher gives them: the RTP
  // timestamp from the first one on.
  struct Received {
    size_t media;
    Packet pkt;
    int64_t pts;
  };
  std::vector<Received> received;
  std::optional<uint32_t> first_ts[2];
  int64_t last_pts[2] = {0, 0};
  uint32_t last_ts[2] = {0, 0};
  bool sender_done = false;
  auto last_packet = std::chrono::steady_clock::now();
  std::vector<uint8_t> buf(65536);
  while (true) {
    pollfd fds[3] = {{sockets[0], POLLIN, 0}, {sockets[1], POLLIN, 0}, {sender_done ? -1 : 0, POLLIN, 0}};
    if (poll(fds, 3, 50) <= 0) {
      if (sender_done && std::chrono::steady_clock::now() - last_packet > 200ms) break;
      continue;
    }
    if ((fds[2].revents & (POLLIN | POLLHUP)) != 0) {
      ReadLine();
      sender_done = true;
      last_packet = std::chrono::steady_clock::now();
    }
    for (size_t m = 0; m < 2; ++m) {
      if ((fds[m].revents & POLLIN) == 0) continue;
      const ssize_t n = recv(sockets[m], buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      last_packet = std::chrono::steady_clock::now();
      Packet pkt;
      if (!pkt.Unmarshal(common::SharedBytes::Copy(common::ByteView(buf.data(), static_cast<size_t>(n))))) continue;
      if (!first_ts[m]) {
        first_ts[m] = pkt.Timestamp;
        last_ts[m] = pkt.Timestamp;
      }
      last_pts[m] += static_cast<int32_t>(pkt.Timestamp - last_ts[m]);
      last_ts[m] = pkt.Timestamp;
      received.push_back({m, std::move(pkt), last_pts[m]});
    }
  }

  // The sender's description, written while it sent.
  const common::SharedBytes text = e2e::ReadFile(sdp_in);
  rivelka::sdp::SessionDescription sd;
  if (auto st = sd.Unmarshal(text); !st) e2e::Die(st.error().String());
  auto desc = std::make_shared<Session>();
  if (auto st = desc->Unmarshal(sd); !st) e2e::Die(st.error().String());
  if (desc->Medias.size() != 2) e2e::Die("want two medias");

  Harness h(desc, true, max_payload);
  // The PTS of every access unit of the video, found by decoding the packets
  // as they came (with their marker bits), keyed by its last NAL unit: the
  // stream must date each payload by its own access unit, whatever ended it.
  std::map<std::string, int64_t> au_pts;
  {
    auto h264 = std::dynamic_pointer_cast<fmt::H264>(desc->Medias[0]->Formats[0]);
    if (h264 == nullptr) e2e::Die("want H.264 video");
    auto dec = h264->CreateDecoder();
    if (!dec) e2e::Die(dec.error().String());
    for (const auto& r : received) {
      if (r.media != 0) continue;
      auto au = (*dec)->Decode(r.pkt);
      if (au && !au->empty()) au_pts[std::string(common::AsString(au->back()))] = r.pts;
    }
  }
  h.expected_pts_ = [&](size_t media, const unit::Unit& u) -> int64_t {
    const auto* p = std::get_if<unit::PayloadH264>(&u.Payload);
    if (media != 0 || p == nullptr || !p->Value || p->Value->empty()) return u.PTS;
    const auto found = au_pts.find(std::string(common::AsString(p->Value->back())));
    return found == au_pts.end() ? -1 : found->second;
  };
  std::vector<Packet> sent[2];
  for (auto& r : received) {
    if (clear_markers && r.media == 0) r.pkt.Marker = false;
    sent[r.media].push_back(r.pkt);
    unit::Unit u;
    u.PTS = r.pts;
    u.RTPPackets.push_back(r.pkt);
    h.Write(r.media, std::move(u));
  }
  h.Settle();

  std::string extra;
  for (size_t m = 0; m < 2; ++m) {
    const auto& out = h.Results()[m].packets;
    size_t unchanged = 0, largest = 0;
    bool consecutive = true;
    std::set<uint32_t> ssrcs;
    for (size_t i = 0; i < out.size(); ++i) {
      if (i < sent[m].size() && out[i] == sent[m][i]) ++unchanged;
      if (i > 0 && uint16_t(out[i - 1].SequenceNumber + 1) != out[i].SequenceNumber) consecutive = false;
      ssrcs.insert(out[i].SSRC);
      largest = std::max(largest, out[i].Payload.size());
    }
    const uint32_t in_ssrc = sent[m].empty() ? 0 : sent[m].front().SSRC;
    extra += common::Sprintf(",\"media%d\":{\"received\":%d,\"unchanged\":%d,\"consecutive\":%t,\"ssrcs\":%d,"
                             "\"same_ssrc\":%t,\"largest_payload\":%d}",
                             m, sent[m].size(), unchanged, consecutive, ssrcs.size(),
                             ssrcs.size() == 1 && *ssrcs.begin() == in_ssrc, largest);
  }
  for (int fd : sockets) close(fd);
  Handshake(h, sdp_out, {vport, aport});
  std::puts(Report(h, extra).c_str());
  return 0;
}

// ---- always-available streams ----

// "CODEC[:RATE:CHANNELS[:alaw]]" (G.711 is µ-law unless ":alaw").
conf::AlwaysAvailableTrack ParseTrack(const std::string& spec) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= spec.size(); ++i) {
    if (i == spec.size() || spec[i] == ':') {
      parts.push_back(spec.substr(start, i - start));
      start = i + 1;
    }
  }
  conf::AlwaysAvailableTrack t;
  t.Codec = parts[0];
  if (parts.size() >= 3) {
    t.SampleRate = std::atoi(parts[1].c_str());
    t.ChannelCount = std::atoi(parts[2].c_str());
  }
  t.MULaw = !(parts.size() >= 4 && parts[3] == "alaw");
  return t;
}

// Where a reader that joined the offline content starts: the first unit of
// the clip (they run a second, from PTS 0).
void StartAtClip(Harness& h) {
  const auto& f = *h.S().OrigDesc->Medias[0]->Formats[0];
  if (h.S().OrigDesc->Medias[0]->Type != "video") return;
  for (const auto& [pts, first] : h.Results()[0].unit_packets) {
    if (pts > 0 && pts % f.ClockRate() == 0) {
      h.start_pts_[0] = pts;
      return;
    }
  }
}

// Collects the offline content of one configured track for `seconds`; for
// AV1 (no peer takes it over RTP) writes the temporal units that our
// depacketiser makes of the packets as a low-overhead OBU stream to OUT,
// otherwise sends the RTP to PORT as OUT.sdp describes.
int Offline(const std::string& spec, double seconds, const std::string& out, int port) {
  Harness h(std::vector<conf::AlwaysAvailableTrack>{ParseTrack(spec)});
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  h.S().Close();
  StartAtClip(h);
  if (spec == "AV1") {
    auto dec = std::static_pointer_cast<fmt::AV1>(h.S().OrigDesc->Medias[0]->Formats[0])->CreateDecoder();
    if (!dec) e2e::Die(dec.error().String());
    common::Bytes obus;
    int units = 0;
    size_t first = 0;
    for (const auto& [pts, index] : h.Results()[0].unit_packets) {
      if (pts == h.start_pts_[0]) first = index;
    }
    const auto& pkts = h.Results()[0].packets;
    for (size_t i = first; i < pkts.size(); ++i) {
      auto tu = (*dec)->Decode(pkts[i]);
      if (!tu) continue;
      const uint8_t delimiter[2] = {0x12, 0x00};  // temporal delimiter (AV1 5.6)
      obus.insert(obus.end(), delimiter, delimiter + 2);
      auto bytes = pelkora::av1::Bitstream::MarshalOBUs(*tu);
      if (!bytes) e2e::Die(bytes.error().String());
      obus.insert(obus.end(), bytes->begin(), bytes->end());
      ++units;
    }
    e2e::WriteFile(out, obus);
    std::puts(common::Sprintf("{\"temporal_units\":%d}", units).c_str());
    return 0;
  }
  Handshake(h, out, {port});
  std::puts(Report(h, "").c_str());
  return 0;
}

// Every format's RTP: one SSRC, sequence numbers without a gap, timestamps
// that never go back.
std::string Continuity(Harness& h) {
  std::string out;
  for (size_t m = 0; m < h.Results().size(); ++m) {
    const auto& pkts = h.Results()[m].packets;
    std::set<uint32_t> ssrcs;
    bool consecutive = true, rising = true;
    for (size_t i = 0; i < pkts.size(); ++i) {
      ssrcs.insert(pkts[i].SSRC);
      if (i == 0) continue;
      if (uint16_t(pkts[i - 1].SequenceNumber + 1) != pkts[i].SequenceNumber) consecutive = false;
      if (int32_t(pkts[i].Timestamp - pkts[i - 1].Timestamp) < 0) rising = false;
    }
    out += common::Sprintf(",\"media%d\":{\"packets\":%d,\"ssrcs\":%d,\"consecutive\":%t,\"rising\":%t}", m,
                           pkts.size(), ssrcs.size(), consecutive, rising);
  }
  return out;
}

// An always-available stream of H.264 and AAC: its offline content for a
// second, then a publisher fed from IN.mp4 in real time, then the offline
// content again for a second; the RTP goes to VPORT and APORT.
int Switch(const std::string& in, const std::string& sdp_out, int vport, int aport) {
  const common::SharedBytes file = e2e::ReadFile(in);
  pelkora::mp4::BytesReader src(file);
  pelkora::pmp4::Presentation p;
  if (auto st = p.Unmarshal(src); !st) e2e::Die(st.error().String());
  if (p.Tracks.size() != 2) e2e::Die("want a file of H.264 and AAC");
  const auto* h264 = std::get_if<pelkora::mp4::codecs::H264>(&p.Tracks[0].Codec);
  const auto* aac = std::get_if<pelkora::mp4::codecs::MPEG4Audio>(&p.Tracks[1].Codec);
  if (h264 == nullptr || aac == nullptr) e2e::Die("want a file of H.264 and AAC, in order");

  conf::AlwaysAvailableTrack video, audio;
  video.Codec = "H264";
  audio.Codec = "MPEG4Audio";
  audio.SampleRate = aac->Config.SampleRate;
  audio.ChannelCount = aac->Config.ChannelCount;
  Harness h(std::vector<conf::AlwaysAvailableTrack>{video, audio});
  std::this_thread::sleep_for(1200ms);

  auto desc = std::make_shared<Session>();
  auto vf = std::make_shared<fmt::H264>();
  vf->PayloadTyp = 96;
  vf->PacketizationMode = 1;
  vf->SafeSetParams(common::SharedBytes::Copy(h264->SPS), common::SharedBytes::Copy(h264->PPS));
  auto af = std::make_shared<fmt::MPEG4Audio>();
  af->PayloadTyp = 97;
  af->SizeLength = 13;
  af->IndexLength = 3;
  af->IndexDeltaLength = 3;
  pelkora::mpeg4audio::AudioSpecificConfig cfg;
  cfg.Type = aac->Config.Type;
  cfg.SampleRate = aac->Config.SampleRate;
  cfg.ChannelConfig = aac->Config.ChannelConfig;
  cfg.ChannelCount = aac->Config.ChannelCount;
  af->Config = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>(cfg);
  for (std::shared_ptr<fmt::Format> f : {std::shared_ptr<fmt::Format>(vf), std::shared_ptr<fmt::Format>(af)}) {
    auto m = std::make_shared<Media>();
    m->Type = f == vf ? "video" : "audio";
    m->Formats.push_back(f);
    desc->Medias.push_back(m);
  }
  h.Publish(desc);

  // The file's samples in real time.
  struct Sample {
    double at;
    size_t media;
    int64_t pts;
    const pelkora::pmp4::Sample* s;
  };
  std::vector<Sample> samples;
  for (size_t i = 0; i < 2; ++i) {
    const auto& t = p.Tracks[i];
    const int rate = desc->Medias[i]->Formats[0]->ClockRate();
    int64_t dts = 0;
    for (const auto& s : t.Samples) {
      samples.push_back({static_cast<double>(dts) / t.TimeScale, i, (dts + s.PTSOffset) * rate / t.TimeScale, &s});
      dts += s.Duration;
    }
  }
  std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.at < b.at; });
  const auto start = std::chrono::steady_clock::now();
  for (const auto& s : samples) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(s.at));
    auto payload = s.s->GetPayload();
    if (!payload) e2e::Die(payload.error().String());
    unit::Unit u;
    u.PTS = s.pts;
    if (s.media == 0) {
      auto nalus = pelkora::h264::AVCC::Unmarshal(*payload);
      if (!nalus) e2e::Die(nalus.error().String());
      std::vector<common::SharedBytes> list;
      for (auto n : *nalus) list.push_back(payload->Sub(n));
      u.Payload = unit::PayloadH264(std::move(list));
    } else {
      u.Payload = unit::PayloadMPEG4Audio({*payload});
    }
    h.WritePublished(s.media, std::move(u));
  }
  h.Leave();
  std::this_thread::sleep_for(1200ms);
  h.S().Close();
  StartAtClip(h);
  const std::string continuity = Continuity(h);
  Handshake(h, sdp_out, {vport, aport});
  std::puts(Report(h, continuity).c_str());
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "payloads" && argc == 6) return Payloads(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "offline" && argc == 6) return Offline(argv[2], std::atof(argv[3]), argv[4], std::atoi(argv[5]));
  if (mode == "switch" && argc == 6) return Switch(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "rtp" && argc == 10) {
    return RTP(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], std::atoi(argv[6]), std::atoi(argv[7]),
               std::atoi(argv[8]), std::string(argv[9]) == "1");
  }
  std::fputs("usage: stream_rtp payloads IN.mp4 OUT.sdp VPORT APORT\n"
             "       stream_rtp rtp IN.sdp IN_VPORT IN_APORT OUT.sdp VPORT APORT MAX_PAYLOAD CLEAR_MARKERS\n"
             "       stream_rtp offline CODEC[:RATE:CHANNELS[:alaw]] SECONDS OUT.sdp|OUT.obu PORT\n"
             "       stream_rtp switch IN.mp4 OUT.sdp VPORT APORT\n",
             stderr);
  return 2;
}

}  // namespace e2e_tools::stream_rtp
