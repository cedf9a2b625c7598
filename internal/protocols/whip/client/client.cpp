/*
 * Runs one WHIP or WHEP session over HTTP from set-up to teardown. Initialize sends OPTIONS, whose
 * answer settles the ICE servers and useTrickleICE_, starts the peer connection and then waits
 * while innerSetup runs on a strand of its own. innerSetup posts the offer, moves URL to the
 * session's address and waits for the connection; patchCandidate and deleteSession then aim at
 * that same URL. Both tasks share a Setup, which carries the stop signal one way and the result
 * the other. After a failed Initialize pc_ is null, which Close takes as nothing to do.
 */
#include "internal/protocols/whip/client/client.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/actor.hpp"
#include "common/format.hpp"
#include "common/sync.hpp"
#include "internal/protocols/webrtc/description.hpp"
#include "internal/protocols/webrtc/net.hpp"
#include "internal/protocols/whip/link_header.hpp"
#include "internal/protocols/whip/sdp_fragment.hpp"
#include "rtsplib/sdp/session_description.hpp"

namespace velm::protocols::whip {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::seconds kDefaultSTUNGatherTimeout{5};
constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};
constexpr std::chrono::seconds kDefaultTrackGatherTimeout{2};

// Strings of different length compare unequal, because std::equal gets both ends. The cast
// matters: std::tolower is undefined for a negative char.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The result is a view into the caller's string and must not outlive it. A string of blanks only
// gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every value of a header field, in order.
std::vector<std::string> Values(const httpclient::Header& h, std::string_view name) {
  std::vector<std::string> out;
  // A field that occurs twice gives two entries; a value is not split at its commas here.
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// A field that is absent and one that is present but empty both give "", so callers treat the two
// alike.
std::string First(const httpclient::Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// The media type of a "Content-Type" value: the text before the first
// ";", trimmed.
std::string MediaType(std::string_view value) {
  // For "text/plain; charset=utf-8" the ";" is at 10, which leaves "text/plain". Without a ";"
  // find returns npos, which min cuts down to the whole length.
  return std::string(Trim(value.substr(0, std::min(value.find(';'), value.size()))));
}

common::Error BadStatus(int code) { return common::Error(common::Sprintf("bad status code: %v", code)); }

bool Cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

}  // namespace

// The inner set-up's own context and result.
struct Client::Setup {
  common::Signal ctx;   // set: give up (the owner's task was cancelled)
  common::Signal done;  // the inner set-up ended
  // Written before done is set and read by the owner only after it, so the two tasks never touch
  // it at once.
  common::Status result;
  // Kept after the POST because patchCandidate takes the media line and the ICE credentials from
  // it.
  webrtc::SessionDescription offer;
  // Sent back as If-Match with each PATCH; stays empty when candidates do not trickle.
  std::string etag;
};

Client::Client() = default;

// Defined here, where net.hpp is included: the header only forward-declares webrtc::Net, and
// unique_ptr needs the full type to delete it.
Client::~Client() = default;

common::Task<common::Result<httpclient::ClientResponse>> Client::request(httpclient::Request req, size_t max_body,
                                                                         common::Signal* stop) {
  if (!BearerToken.empty()) req.Header.emplace_back("Authorization", "Bearer " + BearerToken);
  if (stop == nullptr) co_return co_await HTTPClient->Do(std::move(req), max_body);
  // The first to finish cancels the other, and both have ended before this task goes on. Index 0
  // means that the stop signal won.
  auto r = co_await (stop->Wait() || HTTPClient->Do(std::move(req), max_body));
  if (r.index() == 0) co_return common::Fail(common::ErrTerminated);
  co_return std::get<1>(std::move(r));
}

common::Task<common::Status> Client::optionsStep(std::vector<webrtclib::transport::ICEServer>& servers) {
  httpclient::Request req;
  req.Method = "OPTIONS";
  req.URL = URL;
  auto res = co_await request(std::move(req), 0, nullptr);
  if (!res) co_return common::Fail(res.error());
  if (res->StatusCode != 200 && res->StatusCode != 204) co_return common::Fail(BadStatus(res->StatusCode));

  for (const auto& v : Values(res->Header, "Access-Control-Allow-Methods")) {
    // With "OPTIONS, POST" the first comma is at 7, then " POST" is left and trimmed. The last
    // piece has no comma: substr takes all of it, and the loop breaks only after it was compared.
    std::string_view rest = v;
    while (true) {
      const size_t comma = rest.find(',');
      if (Trim(rest.substr(0, comma)) == "PATCH") useTrickleICE_ = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  LinkHeader links;
  if (auto st = links.Unmarshal(Values(res->Header, "Link")); !st) co_return st;
  // Reached only when all Link values parsed, so the caller's list stays untouched on an error.
  servers = std::move(links.Servers);
  co_return common::Ok();
}

common::Task<common::Status> Client::Initialize() {
  if (STUNGatherTimeout.count() == 0) STUNGatherTimeout = kDefaultSTUNGatherTimeout;
  if (HandshakeTimeout.count() == 0) HandshakeTimeout = kDefaultHandshakeTimeout;
  if (TrackGatherTimeout.count() == 0) TrackGatherTimeout = kDefaultTrackGatherTimeout;

  std::vector<webrtclib::transport::ICEServer> servers;
  auto options = co_await optionsStep(servers);
  // Looked at before the result of the OPTIONS, so that a cancelled request is reported as
  // "terminated" and not as a transport error.
  if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return common::Fail(common::ErrTerminated);
  if (!options) co_return options;

  webrtclib::transport::Net* net = Net;
  if (net == nullptr) {
    // pc_ gets a plain pointer, so the network is a member. It is declared before pc_ and
    // therefore destroyed after it.
    ownNet_ = std::make_unique<webrtc::Net>();
    ownNet_->UDPReadBufferSize = static_cast<int>(UDPReadBufferSize);
    net = ownNet_.get();
  }
  pc_ = std::make_shared<webrtc::PeerConnection>();
  pc_->Runtime = Runtime;
  pc_->Net = net;
  pc_->LocalRandomUDP = true;
  pc_->SupportsIPv6 = SupportsIPv6;
  pc_->ICEServers = std::move(servers);
  pc_->IPsFromInterfaces = true;
  pc_->Publish = Publish;
  pc_->STUNGatherTimeout = STUNGatherTimeout;
  pc_->OutboundTracks = OutboundTracks;
  pc_->OutboundDataChannels = OutboundDataChannels;
  pc_->Log = Log;
  if (auto st = pc_->Start(); !st) {
    // Leaves PeerConnection() null, so that a later Close returns at once instead of sending a
    // DELETE.
    pc_.reset();
    co_return st;
  }

  // The rest in a task of its own, which ends by itself on every way out:
  // this task only waits for it, or gives up on it when cancelled.
  auto setup = std::make_shared<Setup>();
  // The lambda holds a bare `this`, which is why each path below waits for done before Initialize
  // returns. The Setup is shared, so it lives as long as either task needs it.
  asio::co_spawn(
      Runtime->MakeStrand(),
      [this, setup]() -> common::Task<void> {
        setup->result = co_await innerSetup(setup);
        setup->done.Set();
      },
      [setup](std::exception_ptr e) {
        // An exception skipped the Set above; without this one the owner would wait for ever.
        if (e) {
          common::actordetail::ReportTaskFailure(e);
          setup->result = common::Fail(common::ErrTerminated);
          setup->done.Set();
        }
      });

  bool stopped = false;
  try {
    co_await setup->done.Wait();
  } catch (const boost::system::system_error&) {
    // Only a flag is set here, because co_await is not allowed inside a catch handler.
    stopped = true;
  }
  if (stopped) {
    // Without the reset the next co_await of this cancelled task would throw again, and the
    // clean-up would not run.
    co_await asio::this_coro::reset_cancellation_state();
    // ctx ends the POST, a PATCH or waitConnection. The steps inside pc_ do not get it, so the
    // connection is closed too before done is awaited. A DELETE that innerSetup has begun ignores
    // ctx and is waited for. pc_ is let go last, since innerSetup uses it until done.
    setup->ctx.Set();
    co_await pc_->AsyncClose();
    co_await setup->done.Wait();
    pc_.reset();
    co_return common::Fail(common::ErrTerminated);
  }
  if (!setup->result) {
    co_await pc_->AsyncClose();
    pc_.reset();
    co_return setup->result;
  }
  co_return common::Ok();
}

common::Task<common::Status> Client::innerSetup(std::shared_ptr<Setup> setup) {
  common::Result<webrtc::SessionDescription> offer;
  if (useTrickleICE_) {
    offer = co_await pc_->CreatePartialOffer(false);
  } else {
    offer = co_await pc_->CreateFullOffer();
  }
  if (!offer) co_return common::Fail(offer.error());
  setup->offer = std::move(*offer);

  // POST. After a 201 the endpoint keeps a session until its own time-out:
  // once it has told where, every failure deletes it.
  httpclient::Request post;
  post.Method = "POST";
  post.URL = URL;
  post.Header.emplace_back("Content-Type", "application/sdp");
  post.Body = setup->offer.SDP;
  auto res = co_await request(std::move(post), MaxAnswerSize, &setup->ctx);
  if (!res) co_return common::Fail(res.error());
  if (res->StatusCode != 201) co_return common::Fail(BadStatus(res->StatusCode));

  const std::string location = First(res->Header, "Location");
  if (!location.empty()) {
    auto ref = common::ParseURL(location);
    if (!ref) co_return common::Fail(ref.error());
    // A relative Location is read against the endpoint: "sessions/7" with "/cam/whep" gives
    // "/cam/sessions/7", while "/session/1" replaces the whole path.
    URL = common::ResolveReference(URL, *ref);
  }
  // Without a Location, URL still names the endpoint and no DELETE is sent. The DELETE's own
  // result is dropped, so that the caller sees the error that caused it.
  auto fail = [this, deletable = !location.empty()](common::Error err) -> common::Task<common::Status> {
    if (deletable) (void)co_await deleteSession();
    co_return common::Fail(std::move(err));
  };

  // (Errors are named before they are awaited on: g++ 12 mishandles
  // temporaries inside a co_await expression.)
  const std::string content_type = MediaType(First(res->Header, "Content-Type"));
  if (content_type != "application/sdp") {
    common::Error err(common::Sprintf("bad Content-Type: expected 'application/sdp', got '%s'", content_type));
    co_return co_await fail(std::move(err));
  }
  if (useTrickleICE_) {
    setup->etag = First(res->Header, "ETag");
    if (setup->etag.empty()) {
      common::Error err("ETag is missing");
      co_return co_await fail(std::move(err));
    }
  }
  // The limit is exclusive: 131071 bytes pass and 131072 do not. BodyTruncated catches an answer
  // that was cut off while being read.
  if (res->BodyTruncated || res->Body.size() >= MaxAnswerSize) {
    common::Error err("size exceeds maximum allowed");
    co_return co_await fail(std::move(err));
  }
  webrtc::SessionDescription answer{"answer", std::string(common::AsString(res->Body))};

  // From here on the session URL is known (the endpoint's when the answer
  // gave none) and every failure deletes the session.
  auto failed = [this](common::Error err) -> common::Task<common::Status> {
    (void)co_await deleteSession();
    co_return common::Fail(std::move(err));
  };

  common::Status st = common::Ok();
  // Only a reader checks the medias, and does so before the answer is moved into SetAnswer.
  if (!Publish) {
    rivelka::sdp::SessionDescription sd;
    st = sd.Unmarshal(common::AsBytes(answer.SDP));
    if (st) st = webrtc::TracksAreValid(sd.MediaDescriptions);
  }
  // Each step runs only if those before it succeeded, so st keeps the first error and one exit
  // below deletes the session. Tracks are gathered last because they need the connection.
  if (st) st = co_await pc_->SetAnswer(std::move(answer));
  if (st) st = co_await waitConnection(setup);
  if (st && !Publish) st = co_await pc_->GatherInboundTracks(TrackGatherTimeout);
  if (!st) co_return co_await failed(std::move(st).error());
  co_return common::Ok();
}

common::Task<common::Status> Client::waitConnection(std::shared_ptr<Setup> setup) {
  if (!useTrickleICE_) {
    auto r = co_await (setup->ctx.Wait() || pc_->WaitUntilConnected(HandshakeTimeout));
    if (r.index() == 0) co_return common::Fail(common::ErrTerminated);
    co_return std::get<1>(std::move(r));
  }
  common::Timer timer(co_await asio::this_coro::executor);
  // Set once, outside the loop, so candidates do not extend the deadline: with 10 s, one that
  // arrives after 3 s leaves 7 s.
  timer.Reset(HandshakeTimeout);
  while (true) {
    auto connected = pc_->Connected();
    // The index follows the order of the operands: 0 stop, 1 deadline, 2 connected, 3 a candidate.
    // Only the last one leads to another turn.
    auto r = co_await (setup->ctx.Wait() || timer.Wait() || connected->Wait() || pc_->NewLocalCandidate().Receive());
    switch (r.index()) {
      case 0: timer.Stop(); co_return common::Fail(common::ErrTerminated);
      case 1: co_return common::Fail("deadline exceeded while waiting connection");
      case 2: timer.Stop(); co_return common::Ok();
      default: break;
    }
    auto c = std::get<3>(std::move(r));
    if (!c) {
      timer.Stop();
      co_return common::Fail(common::ErrTerminated);
    }
    // Candidates go out one at a time, in the order received; the next is not taken before this
    // one got its 204. The first refusal ends the set-up.
    if (auto st = co_await patchCandidate(setup, *c); !st) {
      timer.Stop();
      co_return st;
    }
  }
}

common::Task<common::Status> Client::patchCandidate(std::shared_ptr<Setup> setup, const webrtc::ICECandidateInit& c) {
  rivelka::sdp::SessionDescription offer;
  if (auto st = offer.Unmarshal(common::AsBytes(setup->offer.SDP)); !st) co_return st;
  // With a single media only index 0 passes; the check guards the subscript below.
  if (c.SDPMLineIndex >= offer.MediaDescriptions.size()) co_return common::Fail("sdpMLineIndex is out of range");
  const auto& media = offer.MediaDescriptions[c.SDPMLineIndex];
  const std::string ufrag(media.Attribute("ice-ufrag").value_or(""));
  const std::string pwd(media.Attribute("ice-pwd").value_or(""));
  if (ufrag.empty() || pwd.empty()) {
    co_return common::Fail("ice-ufrag or ice-pwd are missing in the media of the candidate");
  }
  std::string_view candidate = c.Candidate;
  // The attribute's key already supplies "candidate:"; left in place, the prefix would be written
  // twice.
  if (candidate.starts_with("candidate:")) candidate.remove_prefix(std::string_view("candidate:").size());

  SDPFragment frag;
  rivelka::sdp::MediaDescription m;
  m.MediaName = media.MediaName;
  // The mid is the media's index as text, "0" for the first, and not read from the offer, so the
  // two have to agree.
  m.Attributes = {{"mid", std::to_string(c.SDPMLineIndex)},
                  {"ice-ufrag", ufrag},
                  {"ice-pwd", pwd},
                  {"candidate", std::string(candidate)}};
  frag.Medias.push_back(std::move(m));
  const common::Bytes body = frag.Marshal();

  httpclient::Request req;
  req.Method = "PATCH";
  req.URL = URL;
  req.Header.emplace_back("Content-Type", "application/trickle-ice-sdpfrag");
  req.Header.emplace_back("If-Match", setup->etag);
  req.Body.assign(body.begin(), body.end());
  auto res = co_await request(std::move(req), 0, &setup->ctx);
  if (!res) co_return common::Fail(res.error());
  if (res->StatusCode != 204) co_return common::Fail(BadStatus(res->StatusCode));
  co_return common::Ok();
}

// No stop signal is passed, so that the session can still be deleted after the owner has given up.
// It must run only once URL names the session.
common::Task<common::Status> Client::deleteSession() {
  httpclient::Request req;
  req.Method = "DELETE";
  req.URL = URL;
  auto res = co_await request(std::move(req), 0, nullptr);
  if (!res) co_return common::Fail(res.error());
  if (res->StatusCode != 200) co_return common::Fail(BadStatus(res->StatusCode));
  co_return common::Ok();
}

// This method and the next three use pc_ unchecked, so they need an Initialize that succeeded.
const std::vector<std::shared_ptr<webrtc::InboundTrack>>& Client::InboundTracks() const { return pc_->InboundTracks(); }

void Client::StartReading() { pc_->StartReading(); }

common::Task<ConnectionInfo> Client::ReadInfo() {
  ConnectionInfo info;
  // The three are read one after another, so they may belong to slightly different moments.
  info.LocalCandidate = co_await pc_->LocalCandidate();
  info.RemoteCandidate = co_await pc_->RemoteCandidate();
  info.Stats = co_await pc_->Stats();
  co_return info;
}

common::Task<common::Error> Client::Wait() {
  co_await pc_->Failed()->Wait();
  co_return common::Error("peer connection closed");
}

common::Task<common::Status> Client::Close() {
  if (!pc_) co_return common::Ok();
  // The DELETE's error is held back until the connection is closed, so a refused DELETE does not
  // leave it open. pc_ stays set, and Wait still answers afterwards.
  auto st = co_await deleteSession();
  co_await pc_->AsyncClose();
  co_return st;
}

}  // namespace velm::protocols::whip
