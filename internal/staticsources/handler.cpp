/*
 * Maps a source URL to a protocol client and keeps that client running until it is told to stop.
 * Initialize picks the client from the URL's beginning; Start then spawns one task that resolves
 * the URL, runs the client and, whenever it returns, records the error, pauses and tries again.
 * Stop signals that task and waits for its end, so the handler must stay alive until Stop has
 * finished. StartState spans one Start to its Stop, RunState a single attempt within it. The mutex
 * guards the current start, the current run, the configuration and the state shown by the API.
 */
#include "internal/staticsources/handler.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "common/actor.hpp"
#include "common/format.hpp"
#include "internal/staticsources/rpicamera.hpp"

namespace velm::staticsources {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct schemeRow {
  std::vector<std::string_view> beginnings;
  Scheme scheme;
};

const std::vector<schemeRow>& schemeTable() {
  static const std::vector<schemeRow> table = {
      {{"rtsp://", "rtsps://", "rtsp+http://", "rtsps+http://", "rtsp+ws://", "rtsps+ws://"},
       {Kind::RTSP, "rtspSource", "[RTSP source]"}},
      {{"rtmp://", "rtmps://"}, {Kind::RTMP, "rtmpSource", "[RTMP source]"}},
      {{"http://", "https://"}, {Kind::HLS, "hlsSource", "[HLS source]"}},
      {{"udp://", "udp+mpegts://", "unix+mpegts://"}, {Kind::MPEGTS, "mpegtsSource", "[MPEG-TS source]"}},
      {{"srt://"}, {Kind::SRT, "srtSource", "[SRT source]"}},
      {{"moqt://"}, {Kind::MoQ, "moqSource", "[MoQ source]"}},
      {{"whep://", "wheps://"}, {Kind::WebRTC, "webRTCSource", "[WebRTC source]"}},
      {{"udp+rtp://", "unix+rtp://"}, {Kind::RTP, "rtpSource", "[RTP source]"}},
  };
  return table;
}

constexpr std::string_view kQueryPlaceholder = "$RLX_QUERY";

// `from` must not be empty: an empty match would be found again after every insertion and the loop
// would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Continues behind the inserted text, so a replacement that itself contains `from` is not
    // expanded again.
    at += to.size();
  }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The query as a piece of a URL's query component: what RFC 3986 allows
// there stays ("&" and "=" keep separating keys and values, valid "%XX"
// escapes stay), everything else, "#" included, is percent-encoded.
std::string queryComponent(std::string_view q) {
  static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/?";
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    const auto c = static_cast<unsigned char>(q[i]);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || allowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == '%' && i + 2 < q.size() && isHex(q[i + 1]) && isHex(q[i + 2])) {
      // Only the percent sign is copied here; the two hex digits pass as alphanumerics in the next
      // rounds. An incomplete escape gets its sign encoded instead: "%4" becomes "%254", while "a
      // b%20" becomes "a%20b%20".
      out += '%';
    } else {
      out += common::Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return out;
}

// A client for a kind that this server has none for.
class unavailableSource final : public Source {
 public:
  unavailableSource(Scheme scheme, Handler* parent) : scheme_(scheme), parent_(parent) {}
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {std::string(scheme_.type), ""}; }
  [[nodiscard]] defs::StaticSourceInfo Info() const override { return {}; }
  // Fails at once, so the handler shows the error state and retries after its usual pause, as with
  // a client that lost its connection.
  common::Task<common::Error> Run(defs::StaticSourceRunParams) override {
    std::string_view name = scheme_.prefix;
    // Strips the brackets, so "[MoQ source]" gives "no MoQ source client is available in this
    // server". The prefix must therefore be at least two characters long.
    name.remove_prefix(1);
    name.remove_suffix(1);
    co_return common::Error(common::Sprintf("no %s client is available in this server", name));
  }
  [[nodiscard]] bool Enabled(logger::Level level) const override { return parent_->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override {
    parent_->LogText(level, std::string(scheme_.prefix) + " " + std::string(text));
  }

 private:
  Scheme scheme_;
  Handler* parent_;
};

}  // namespace

// The comparison is case-sensitive. URL schemes match by their beginning, whereas the camera has
// no URL and must match as a whole.
std::optional<Scheme> FindScheme(std::string_view source) {
  for (const auto& row : schemeTable()) {
    for (auto b : row.beginnings) {
      if (source.starts_with(b)) return row.scheme;
    }
  }
  if (source == "rpiCamera") return Scheme{Kind::RPICamera, "rpiCameraSource", "[RPI Camera source]"};
  return std::nullopt;
}

common::Result<std::string> ResolveSource(std::string_view source, const std::vector<std::string>& matches,
                                          std::string_view query) {
  std::string out(source);
  // Counts down so that "$G12" is replaced before "$G1" could consume its first three characters.
  // Index 0 is skipped, and an empty list ends the loop at once.
  for (size_t i = matches.size(); i-- > 1;) replaceAll(out, "$G" + std::to_string(i), matches[i]);
  if (out.find(kQueryPlaceholder) == std::string::npos) return out;

  // Only inside the query component: after the first "?", before the "#"
  // that follows it.
  const size_t q = out.find('?');
  const size_t f = q == std::string::npos ? std::string::npos : out.find('#', q);
  const size_t q_end = f == std::string::npos ? out.size() : f;
  for (size_t at = out.find(kQueryPlaceholder); at != std::string::npos; at = out.find(kQueryPlaceholder, at + 1)) {
    if (q == std::string::npos || at < q || at + kQueryPlaceholder.size() > q_end) {
      return common::Fail("$RLX_QUERY can be used only in the query of the source URL");
    }
  }
  const std::string value = queryComponent(query);
  std::string head = out.substr(0, q + 1);
  std::string middle = out.substr(q + 1, q_end - q - 1);
  replaceAll(middle, kQueryPlaceholder, value);
  return head + middle + out.substr(q_end);
}

// One start of the handler: from Start to Stop.
struct Handler::StartState {
  std::string query;
  common::Signal stop;
  // Set when the task has ended, even by an exception, so that Stop cannot wait forever.
  common::Signal done;
};

// One run of the client.
struct Handler::RunState {
  std::shared_ptr<defs::ReloadConfChannel> reload = std::make_shared<defs::ReloadConfChannel>(1);
  // Releases reload tasks still waiting to send to a run that is over.
  common::Signal ended;
};

Handler::Handler() = default;

Handler::~Handler() = default;

// Must come before Start and the describing methods, which use instance_ without checking it.
void Handler::Initialize() {
  created_ = common::LocalTime::Now();
  state_ = std::string(defs::APIStaticSourceStateIdle);
  conf_ = Conf;
  // A source without a known scheme is treated as RTSP.
  scheme_ = FindScheme(Conf->Source).value_or(Scheme{Kind::RTSP, "rtspSource", "[RTSP source]"});
  if (scheme_.kind == Kind::RPICamera) {
    auto cam = std::make_unique<rpicamera::Source>();
    cam->RTPMaxPayloadSize = RTPMaxPayloadSize;
    cam->LogLevel = LogLevel;
    cam->Parent = this;
    instance_ = std::move(cam);
    return;
  }
  if (Factories != nullptr) {
    // A missing entry, an empty factory or one that returns null all lead to the fallback client
    // below.
    if (auto it = Factories->find(scheme_.kind); it != Factories->end() && it->second) {
      instance_ = it->second(SourceParams{.Parent = this,
                                          .DumpPackets = DumpPackets,
                                          .ReadTimeout = ReadTimeout,
                                          .WriteTimeout = WriteTimeout,
                                          .WriteQueueSize = WriteQueueSize,
                                          .UDPReadBufferSize = UDPReadBufferSize,
                                          .RTPMaxPayloadSize = RTPMaxPayloadSize,
                                          .SupportsIPv6 = SupportsIPv6,
                                          .LogLevel = LogLevel});
    }
  }
  if (!instance_) instance_ = std::make_unique<unavailableSource>(scheme_, this);
}

void Handler::Start(bool on_demand, std::string query) {
  auto st = std::make_shared<StartState>();
  st->query = std::move(query);
  {
    std::unique_lock lock(mutex_);
    // Published before the task is spawned, because SetReady, called from a running client, looks
    // the current start up here.
    started_ = st;
  }
  instance_->Log(logger::Level::Info, "started%s", on_demand ? " on demand" : "");
  boost::asio::co_spawn(Runtime->MakeStrand(), run(st), [st](std::exception_ptr e) {
    common::actordetail::ReportTaskFailure(e);
    st->done.Set();
  });
}

common::Task<void> Handler::Stop(std::string reason) {
  std::shared_ptr<StartState> st;
  {
    std::unique_lock lock(mutex_);
    // Taking the start out makes a second Stop return immediately, and Running turns false before
    // the task has actually ended.
    st = std::move(started_);
  }
  if (!st) co_return;
  instance_->Log(logger::Level::Info, "stopped: %s", reason);
  st->stop.Set();
  co_await st->done.Wait();
  std::unique_lock lock(mutex_);
  // Reset only after the task is done, since run writes the state itself and could otherwise
  // overwrite it.
  state_ = std::string(defs::APIStaticSourceStateIdle);
  last_error_.clear();
}

common::Task<void> Handler::run(std::shared_ptr<StartState> st) {
  common::Clock& clock = Clock != nullptr ? *Clock : common::SteadyClock();
  common::Timer pause(co_await boost::asio::this_coro::executor, clock);
  while (true) {
    auto rs = std::make_shared<RunState>();
    defs::StaticSourceRunParams params;
    {
      // The configuration is read and run_ set under one lock, so a concurrent ReloadConf is
      // either already in conf_ or finds this run and sends to its channel.
      std::unique_lock lock(mutex_);
      state_ = std::string(defs::APIStaticSourceStateRunning);
      last_error_.clear();
      params.Conf = conf_;
      params.ReloadConf = rs->reload;
      run_ = rs;
    }
    common::Error err("");
    auto resolved = ResolveSource(params.Conf->Source, Matches, st->query);
    if (!resolved) {
      // A URL that cannot be resolved is handled like a failed run: reported, then retried after
      // the pause, possibly with a newer configuration.
      err = resolved.error();
    } else {
      params.ResolvedSource = std::move(*resolved);
      // Whichever side finishes first cancels the other, and the expression completes only when
      // both have returned; index 1 means that the stop came first.
      auto first = co_await (instance_->Run(std::move(params)) || st->stop.Wait());
      if (first.index() == 1) {
        // The run has been cancelled and has returned.
        std::unique_lock lock(mutex_);
        run_.reset();
        rs->ended.Set();
        co_return;
      }
      err = std::get<0>(std::move(first));
    }
    const std::string text = err.String();
    {
      std::unique_lock lock(mutex_);
      run_.reset();
      state_ = std::string(defs::APIStaticSourceStateError);
      last_error_ = text;
    }
    rs->ended.Set();
    instance_->Log(logger::Level::Error, "%s", text);
    pause.Reset(RestartPause);
    // The pause is raced against the stop too, so Stop does not have to sit out the delay.
    if ((co_await (pause.Wait() || st->stop.Wait())).index() == 1) co_return;
  }
}

void Handler::ReloadConf(std::shared_ptr<const conf::Path> conf) {
  std::shared_ptr<RunState> rs;
  {
    std::unique_lock lock(mutex_);
    // Stored even when nothing is running, so the next run starts with it.
    conf_ = conf;
    rs = run_;
  }
  if (!rs) return;
  // Handed over in a task of its own that gives up when the run ends.
  boost::asio::co_spawn(
      Runtime->MakeStrand(),
      [rs, conf]() -> common::Task<void> { (void)co_await (rs->reload->Send(conf) || rs->ended.Wait()); },
      [](std::exception_ptr e) { common::actordetail::ReportTaskFailure(e); });
}

defs::APIPathSource Handler::APISourceDescribe() const { return instance_->APISourceDescribe(); }

defs::APIStaticSource Handler::APIItem() const {
  defs::APIStaticSource item;
  {
    std::shared_lock lock(mutex_);
    item.State = state_;
    item.LastError = last_error_;
  }
  item.Created = created_;
  item.Type = std::string(scheme_.type);
  item.TypeSpecific = instance_->Info().TypeSpecific;
  return item;
}

bool Handler::Running() const {
  std::shared_lock lock(mutex_);
  return started_ != nullptr;
}

std::shared_ptr<Handler::StartState> Handler::current() const {
  std::shared_lock lock(mutex_);
  return started_;
}

// Fails with the terminated error once Stop has begun. The stop signal is checked as well because
// the start may have been fetched just before Stop took it away.
common::Task<common::Result<stream::SubStream*>> Handler::SetReady(defs::PathSourceStaticSetReadyReq req) {
  auto st = current();
  if (!st || st->stop.IsSet()) co_return common::Fail(common::ErrTerminated);
  auto res = co_await Parent->StaticSourceHandlerSetReady(std::move(req));
  if (!res) co_return common::Fail(res.error());
  co_return res->SubStream;
}

common::Task<void> Handler::SetNotReady() {
  auto st = current();
  if (!st || st->stop.IsSet()) co_return;
  co_await Parent->StaticSourceHandlerSetNotReady();
}

// Unlike SetReady, this does not depend on the handler being started; it needs only a path
// manager.
common::Task<common::Result<defs::PathAddReaderRes>> Handler::AddReader(defs::PathAddReaderReq req) {
  if (PathManager == nullptr) co_return common::Fail(common::ErrTerminated);
  co_return co_await PathManager->AddReader(std::move(req));
}

}  // namespace velm::staticsources
