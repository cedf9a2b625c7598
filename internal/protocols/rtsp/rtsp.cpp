/*
 * Builds log text from requests and responses, reads a user from a request and turns received RTP
 * packets into stream units. Both log functions copy the message, redact the copy and print that.
 * ToStream registers one closure per format; for each packet it asks the source for the times,
 * then fetches the current sub-stream and writes a one-packet unit. The closures hold the source
 * by raw pointer, so it must outlive them.
 */
#include "internal/protocols/rtsp/rtsp.hpp"

#include <string_view>
#include <utility>

#include "internal/stream/stream.hpp"
#include "internal/unit/unit.hpp"
#include "rtsplib/headers/authorization.hpp"
#include "rtsplib/server/session.hpp"

namespace velm::protocols::rtsp {

namespace {

constexpr std::string_view kRedacted = "<redacted>";

void RedactHeader(rivelka::base::Header& h) {
  // The whole value list is replaced, so a header sent with several values leaves a single
  // placeholder.
  for (const char* key : {"Authorization", "KeyMgmt"}) {
    if (auto it = h.find(key); it != h.end()) it->second = {std::string(kRedacted)};
  }
}

// SDP lines "a=key-mgmt:..." and "a=crypto:..." keep their attribute name
// and lose their value; every other byte is kept.
common::Bytes RedactBody(const common::Bytes& body) {
  common::Bytes out;
  out.reserve(body.size());
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The line keeps its newline, so `pos` advances even on an empty line; a last line without a
    // newline runs to the end of the body.
    const size_t line_end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, line_end - pos);
    bool redacted = false;
    for (std::string_view attr : {std::string_view("a=key-mgmt:"), std::string_view("a=crypto:")}) {
      if (line.starts_with(attr)) {
        // "\r\n" is tested first, since such a line also ends with "\n" and would lose its "\r":
        // "a=crypto:1 X\r\n" becomes "a=crypto:<redacted>\r\n".
        std::string_view eol = line.ends_with("\r\n") ? "\r\n" : (line.ends_with("\n") ? "\n" : "");
        out.insert(out.end(), attr.begin(), attr.end());
        out.insert(out.end(), kRedacted.begin(), kRedacted.end());
        out.insert(out.end(), eol.begin(), eol.end());
        redacted = true;
        break;
      }
    }
    if (!redacted) out.insert(out.end(), line.begin(), line.end());
    pos = line_end;
  }
  return out;
}

}  // namespace

auth::Credentials Credentials(const rivelka::base::Request& req) {
  auth::Credentials c;
  auto it = req.Header.find("Authorization");
  if (it == req.Header.end()) return c;
  rivelka::headers::Authorization a;
  if (!a.Unmarshal(it->second)) return c;
  c.User = a.Username;
  // For Digest the user is returned with an empty password.
  if (a.Method == rivelka::headers::AuthMethodBasic) c.Pass = a.BasicPass;
  return c;
}

std::string RequestForLog(const rivelka::base::Request& req) {
  rivelka::base::Request copy{req.Method, req.URL, req.Header, RedactBody(req.Body)};
  RedactHeader(copy.Header);
  return copy.String();
}

std::string ResponseForLog(const rivelka::base::Response& res) {
  rivelka::base::Response copy{res.StatusCode, res.StatusMessage, res.Header, RedactBody(res.Body)};
  RedactHeader(copy.Header);
  return copy.String();
}

void SessionSource::OnPacketRTP(const std::shared_ptr<rivelka::description::Media>& media,
                                const std::shared_ptr<rivelka::format::Format>& format, OnPacketRTPFunc cb) {
  s_->OnPacketRTP(media, format, std::move(cb));
}

std::optional<std::chrono::system_clock::time_point> SessionSource::PacketNTP(
    const std::shared_ptr<rivelka::description::Media>& media, const rivelka::rtp::Packet& pkt) {
  return s_->PacketNTP(media, pkt);
}

std::optional<int64_t> SessionSource::PacketPTS(const std::shared_ptr<rivelka::description::Media>& media,
                                                const rivelka::rtp::Packet& pkt) {
  return s_->PacketPTS(media, pkt);
}

void ToStream(PacketSource& source, const std::vector<std::shared_ptr<rivelka::description::Media>>& medias,
              const conf::Path& path_conf, std::shared_ptr<SubStreamPlace> place, logger::Writer* log) {
  enum class NTPState { Initial, Replace, Available };
  for (const auto& media : medias) {
    for (const auto& format : media->Formats) {
      // One state per format, on the heap because copies of the `std::function` must share it.
      auto state = std::make_shared<NTPState>(path_conf.UseAbsoluteTimestamp ? NTPState::Initial : NTPState::Replace);
      PacketSource* src = &source;
      source.OnPacketRTP(media, format, [src, media, format, state, place, log](const rivelka::rtp::Packet& pkt) {
        auto pts = src->PacketPTS(media, pkt);
        // Checked before the state, so a packet without a presentation time can neither log the
        // warning nor end the Initial state.
        if (!pts) return;
        std::chrono::system_clock::time_point ntp{};
        switch (*state) {
          case NTPState::Replace:
            break;
          case NTPState::Initial: {
            auto t = src->PacketNTP(media, pkt);
            if (!t) {
              if (log != nullptr) {
                log->Log(logger::Level::Warn, "received RTP packet without absolute time, skipping it");
              }
              return;
            }
            *state = NTPState::Available;
            ntp = *t;
            break;
          }
          case NTPState::Available: {
            // Once a first absolute time was seen, a later packet without one is still written,
            // with `ntp` left at zero.
            auto t = src->PacketNTP(media, pkt);
            if (t) ntp = *t;
            break;
          }
        }
        // Fetched anew for each packet, since the owner may swap it; the shared pointer keeps the
        // sub-stream alive through WriteUnit even if the place is emptied meanwhile. An empty
        // place drops the packet.
        auto sub = place->Get();
        if (sub == nullptr) return;
        unit::Unit u;
        u.PTS = *pts;
        u.NTP = ntp;
        u.RTPPackets.push_back(pkt);
        sub->WriteUnit(*media, *format, std::move(u));
      });
    }
  }
}

}  // namespace velm::protocols::rtsp
