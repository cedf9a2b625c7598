/*
 * Runs one coroutine per destination that resolves the URL, builds a client, waits for it to fail,
 * pauses and tries again until it is told to stop. The manager turns the list of settings into
 * handlers, starts them with the stream and, on a reload, matches old handlers to new entries.
 * Control runs on the owner's task, while API reads may come from elsewhere, so the manager and
 * each handler have a lock of their own, and neither is held across a co_await. A started handler
 * must be stopped before it is destroyed, since its coroutine uses it.
 */
#include "internal/forward/manager.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <mutex>

#include "common/actor.hpp"
#include "common/format.hpp"
#include "common/url.hpp"

namespace velm::forward {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kRedacted = "<redacted>";

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: find would then match at every position and the
// loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A client for a type that this server has none for.
class unavailableDest final : public Dest {
 public:
  explicit unavailableDest(std::string protocol) : protocol_(std::move(protocol)) {}
  [[nodiscard]] defs::ForwardDestInfo Info() const override { return {}; }
  common::Task<common::Error> Run() override {
    // Fails at once, so the handler treats a missing client like any failed one: error state,
    // pause, next attempt.
    co_return common::Error(common::Sprintf("no %s destination client is available in this server", upper(protocol_)));
  }

 private:
  std::string protocol_;
};

}  // namespace

std::string ResolveDest(std::string_view dest, std::string_view path_name, const std::vector<std::string>& matches) {
  std::string out(dest);
  replaceAll(out, "$RLX_PATH", path_name);
  // Counts down so that "$G12" is replaced before "$G1" could take its first three characters. The
  // loop ends after index 1: the whole name in matches[0] is not used, a list of one or none makes
  // no pass, and a number without a group stays in the text.
  for (size_t i = matches.size(); i-- > 1;) replaceAll(out, "$G" + std::to_string(i), matches[i]);
  return out;
}

DestKind KindOf(std::string_view dest) {
  static const std::pair<std::string_view, DestKind> table[] = {
      {"rtsp://", {"rtsp", "rtsp"}},  {"rtsps://", {"rtsp", "rtsps"}}, {"rtmp://", {"rtmp", "rtmp"}},
      {"rtmps://", {"rtmp", "rtmps"}}, {"srt://", {"srt", "srt"}},      {"moqt://", {"moq", "moq"}},
      {"whip://", {"webRTC", "whip"}}, {"whips://", {"webRTC", "whips"}},
  };
  for (const auto& [beginning, kind] : table) {
    if (dest.starts_with(beginning)) return kind;
  }
  return {};
}

std::string SanitizeDestURL(std::string_view dest) {
  auto parsed = common::ParseURL(dest);
  if (!parsed) return std::string(dest);
  common::URL u = std::move(*parsed);
  u.User.reset();
  const bool rtmp = u.Scheme == "rtmp" || u.Scheme == "rtmps";
  // Noted before the fragment is cleared; the marker is added to the finished text at the end.
  const bool key_in_fragment = rtmp && !u.Fragment.empty();
  u.Fragment.clear();
  u.RawFragment.clear();

  if (rtmp) {
    // "/app/key": the application is the first segment, the key the rest.
    const size_t app_end = u.Path.find('/', 1);
    // For "/live/streamkey123" app_end is 5 and "/live/" is kept. "/live" has no second slash and
    // "/live/" nothing behind it, so both stay as they are.
    if (u.Path.starts_with('/') && app_end != std::string::npos && app_end + 1 < u.Path.size()) {
      u.Path = u.Path.substr(0, app_end + 1) + std::string(kRedacted);
      u.RawPath.clear();
    }
  }

  if (!u.RawQuery.empty()) {
    if (auto query = common::ParseQuery(u.RawQuery); query && !query->empty()) {
      // Writing the query again sorts and re-encodes it, so that is done only after a redaction;
      // other queries keep their exact text.
      bool changed = false;
      if (auto sid = common::QueryValue(*query, "streamid"); sid && !sid->empty()) {
        std::vector<std::string> parts;
        size_t start = 0;
        // Splits at each colon and keeps empty parts: "publish:cam:user:secret" gives four parts
        // with "secret" at index 3. "publish:cam:user" gives three and "publish:cam:user:" an
        // empty fourth, so neither is changed.
        while (true) {
          const size_t colon = sid->find(':', start);
          parts.push_back(sid->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
          if (colon == std::string::npos) break;
          start = colon + 1;
        }
        if (parts.size() > 3 && !parts[3].empty()) {
          parts[3] = std::string(kRedacted);
          std::string joined;
          for (size_t i = 0; i < parts.size(); ++i) joined += (i > 0 ? ":" : "") + parts[i];
          for (auto& [k, v] : *query) {
            if (k == "streamid") {
              v = joined;
              break;
            }
          }
          changed = true;
        }
      }
      if (auto pp = common::QueryValue(*query, "passphrase"); pp && !pp->empty()) {
        for (auto& [k, v] : *query) {
          if (k == "passphrase") {
            v = std::string(kRedacted);
            break;
          }
        }
        changed = true;
      }
      // Goes through all pairs, so a name that occurs several times is redacted each time.
      for (auto& [k, v] : *query) {
        if ((k == "key" || k == "token" || k == "jwt" || k == "pass") && !v.empty()) {
          v = std::string(kRedacted);
          changed = true;
        }
      }
      if (changed) u.RawQuery = common::EncodeQuery(std::move(*query));
    }
  }
  std::string out = u.String();
  // Added after String(), so the angle brackets stay plain here, while in the path and query they
  // come out percent-encoded.
  if (key_in_fragment) out += "#" + std::string(kRedacted);
  return out;
}

// ---- DestHandler ----

struct DestHandler::StartState {
  // Set by Stop; run waits for it beside the client and beside the pause. Each Start makes a new
  // pair of signals, shared by the handler and its coroutine.
  common::Signal stop;
  // Set when the coroutine has ended; Stop returns only after that.
  common::Signal done;
};

// The kind is read from conf_, since the parameter has been moved from by then; this works because
// conf_ is declared before kind_. Placeholders are not yet replaced here, so the scheme must stand
// in the setting itself.
DestHandler::DestHandler(Manager& manager, int64_t pos, conf::ForwardDest conf)
    : manager_(manager),
      conf_(std::move(conf)),
      pos_(pos),
      uuid_(common::UUID::New()),
      created_(common::LocalTime::Now()),
      kind_(KindOf(conf_.Dest)),
      state_(defs::APIForwardDestStateIdle) {}

DestHandler::~DestHandler() = default;

bool DestHandler::Enabled(logger::Level level) const { return manager_.Enabled(level); }

void DestHandler::LogText(logger::Level level, std::string_view text) {
  std::string id = uuid_.String().substr(0, 8);
  // The position is read for each line, so the prefix follows a reload that moves the destination.
  manager_.LogText(level,
                   common::Sprintf("[%s dest %d %s] ", upper(kind_.protocol), pos_.load(), id) + std::string(text));
}

// Does not return null: a missing map, a missing or empty factory and a factory that returns null
// all lead to the unavailable client, so run can use the result unchecked.
std::unique_ptr<Dest> DestHandler::makeClient(const std::shared_ptr<stream::Stream>& stream, const std::string& dest) {
  if (manager_.Factories != nullptr) {
    if (auto it = manager_.Factories->find(kind_.type); it != manager_.Factories->end() && it->second) {
      DestParams p;
      p.Stream = stream;
      p.Dest = dest;
      p.DestFingerprint = conf_.DestFingerprint;
      p.Transport = conf_.MoQTransport;
      p.BearerToken = conf_.WHIPBearerToken;
      p.ReadTimeout = manager_.ReadTimeout;
      p.WriteTimeout = manager_.WriteTimeout;
      p.UDPMaxPayloadSize = manager_.UDPMaxPayloadSize;
      p.DumpPackets = manager_.DumpPackets;
      p.Parent = this;
      p.Runtime = manager_.Runtime;
      if (auto client = it->second(p)) return client;
    }
  }
  return std::make_unique<unavailableDest>(kind_.protocol);
}

void DestHandler::Start(std::shared_ptr<stream::Stream> stream) {
  Log(logger::Level::Debug, "starting");
  auto st = std::make_shared<StartState>();
  // Holds only the latest pair of signals, so a started handler needs a Stop before its next
  // Start.
  started_ = st;
  boost::asio::co_spawn(
      manager_.Runtime->MakeStrand(),
      [this, st, stream = std::move(stream)]() -> common::Task<void> { co_await run(st, stream); },
      [st](std::exception_ptr e) {
        // Reached on a normal end and on an exception alike, so a failed coroutine is reported and
        // then still releases a waiting Stop.
        common::actordetail::ReportTaskFailure(e);
        st->done.Set();
      });
}

common::Task<void> DestHandler::Stop() {
  // The move empties started_, so a second Stop, or one without a Start, returns at once.
  auto st = std::move(started_);
  if (!st) co_return;
  Log(logger::Level::Debug, "stopping");
  st->stop.Set();
  co_await st->done.Wait();
}

common::Task<void> DestHandler::run(std::shared_ptr<StartState> st, std::shared_ptr<stream::Stream> stream) {
  common::Clock& clock = manager_.Clock != nullptr ? *manager_.Clock : common::SteadyClock();
  common::Timer pause(co_await boost::asio::this_coro::executor, clock);
  while (true) {
    {
      std::unique_lock lock(mutex_);
      state_ = std::string(defs::APIForwardDestStateForwarding);
      last_error_.clear();
    }
    const std::string dest = ResolveDest(conf_.Dest, manager_.PathName, manager_.Matches);
    std::shared_ptr<Dest> client = makeClient(stream, dest);
    Log(logger::Level::Info, "forwarding to '%s'", SanitizeDestURL(dest));
    {
      std::unique_lock lock(mutex_);
      active_ = client;
    }
    // Whichever side finishes first cancels the other, and the wait lasts until both have ended.
    // Index 0 is the client's own end with its error, index 1 the stop, whose case leaves the
    // client's result unread.
    auto first = co_await (client->Run() || st->stop.Wait());
    if (first.index() == 1) {
      std::unique_lock lock(mutex_);
      active_.reset();
      state_ = std::string(defs::APIForwardDestStateIdle);
      co_return;
    }
    const std::string text = std::get<0>(first).String();
    {
      std::unique_lock lock(mutex_);
      // From here APIItem no longer asks the client for counts, although the object itself lives
      // until this pass of the loop ends.
      active_.reset();
      state_ = std::string(defs::APIForwardDestStateError);
      last_error_ = text;
    }
    Log(logger::Level::Error, "%s", text);
    pause.Reset(manager_.RestartPause);
    // Waiting for the stop as well lets Stop end a pause early instead of sitting out its full
    // length.
    if ((co_await (pause.Wait() || st->stop.Wait())).index() == 1) {
      std::unique_lock lock(mutex_);
      state_ = std::string(defs::APIForwardDestStateIdle);
      co_return;
    }
  }
}

defs::APIForwardDest DestHandler::APIItem() const {
  defs::APIForwardDest item;
  item.ID = uuid_;
  item.Pos = pos_.load();
  item.Created = created_;
  item.Type = kind_.type;
  item.Protocol = kind_.protocol;
  item.Conf = conf_;
  // Shows the configured URL with its placeholders, not the resolved one.
  item.Conf.Dest = SanitizeDestURL(conf_.Dest);
  if (!item.Conf.WHIPBearerToken.empty()) item.Conf.WHIPBearerToken = std::string(kRedacted);
  // What is read above is constant or atomic; only the state, the error and the client need the
  // lock. It stays held during Info, so run cannot drop active_ in between.
  std::shared_lock lock(mutex_);
  item.State = state_;
  item.LastError = last_error_;
  if (active_) {
    auto info = active_->Info();
    item.OutboundBytes = info.OutboundBytes;
    item.TypeSpecific = std::move(info.TypeSpecific);
  }
  return item;
}

// ---- Manager ----

Manager::Manager() = default;

Manager::~Manager() = default;

void Manager::Initialize() {
  std::unique_lock lock(mutex_);
  handlers_.clear();
  for (size_t i = 0; i < Forward.size(); ++i) {
    handlers_.push_back(std::make_unique<DestHandler>(*this, static_cast<int64_t>(i + 1), Forward[i]));
  }
}

void Manager::Start(std::shared_ptr<stream::Stream> stream) {
  std::unique_lock lock(mutex_);
  started_ = true;
  // Kept so that ReloadConf can start added destinations with the same stream.
  stream_ = std::move(stream);
  for (auto& h : handlers_) h->Start(stream_);
}

common::Task<void> Manager::Stop() {
  // Plain pointers are collected under the lock and awaited without it, so API reads go on while
  // destinations stop.
  std::vector<DestHandler*> running;
  {
    std::unique_lock lock(mutex_);
    if (!started_) co_return;
    started_ = false;
    for (auto& h : handlers_) running.push_back(h.get());
  }
  // Handlers are removed only by ReloadConf, on the same task as this.
  for (DestHandler* h : running) co_await h->Stop();
  std::unique_lock lock(mutex_);
  stream_.reset();
}

common::Task<void> Manager::ReloadConf(conf::Forward forward) {
  std::vector<std::unique_ptr<DestHandler>> gone;
  bool started = false;
  {
    std::unique_lock lock(mutex_);
    std::vector<std::unique_ptr<DestHandler>> old = std::move(handlers_);
    std::vector<std::unique_ptr<DestHandler>> next;
    for (size_t i = 0; i < forward.size(); ++i) {
      const auto pos = static_cast<int64_t>(i + 1);
      std::unique_ptr<DestHandler>* found = nullptr;
      // The entry at the same position is tried first, then all old handlers from the front. Going
      // from [A, B] to [B, A], both are found by the search. A matched handler is moved out and
      // leaves a null, so it serves one entry only: from [A] to [A, A] the second A is new.
      if (i < old.size() && old[i] && old[i]->Conf() == forward[i]) {
        found = &old[i];
      } else {
        for (auto& h : old) {
          if (h && h->Conf() == forward[i]) {
            found = &h;
            break;
          }
        }
      }
      if (found != nullptr) {
        (*found)->SetPos(pos);
        next.push_back(std::move(*found));
      } else {
        next.push_back(std::make_unique<DestHandler>(*this, pos, forward[i]));
        if (started_) next.back()->Start(stream_);
      }
    }
    for (auto& h : old) {
      // Stopping needs co_await, so these handlers are kept alive here until the lock has been
      // released.
      if (h) gone.push_back(std::move(h));
    }
    handlers_ = std::move(next);
    Forward = std::move(forward);
    started = started_;
  }
  // Without a start they have no coroutine and are simply destroyed with the vector.
  if (started) {
    for (auto& h : gone) co_await h->Stop();
  }
}

defs::APIForwardDestList Manager::APIList() const {
  defs::APIForwardDestList list;
  std::shared_lock lock(mutex_);
  // Takes the manager's lock and then the handler's; run takes only the handler's, so the two are
  // not locked in the opposite order.
  for (const auto& h : handlers_) list.Items.push_back(h->APIItem());
  return list;
}

common::Result<defs::APIForwardDest> Manager::APIGet(const common::UUID& id) const {
  std::shared_lock lock(mutex_);
  for (const auto& h : handlers_) {
    if (h->ID() == id) return h->APIItem();
  }
  return common::Fail(ErrDestNotFound);
}

}  // namespace velm::forward
