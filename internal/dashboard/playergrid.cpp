// The player grid: its routes, the tile tasks and their players.
#include "internal/dashboard/playergrid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/runtime.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/player.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/defs/path.hpp"
#include "platform/environment.hpp"
#include "platform/process_group.hpp"

namespace velm::dashboard {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A tile whose player could not run, or ended, tries again after this.
constexpr std::chrono::seconds kTileRetry{3};
// VLC's window: looked for and placed at this pace, looked for this long,
// and kept in place this long once found (VLC sizes it itself at first).
constexpr std::chrono::milliseconds kPlaceTick{200};
constexpr std::chrono::seconds kFindWindowFor{30};
constexpr std::chrono::seconds kPlaceWindowFor{15};

constexpr const char* kGridOnlyHere = "external players can be opened only from this computer";

// The keys of an enciphered configuration: never given to a player.
bool isGridConfKey(std::string_view name) { return name == "RTSP_CONFKEY" || name == "RLX_CONFKEY"; }

// The server's environment ($DISPLAY included) but its configuration keys.
std::vector<std::string> playerEnvironment() {
  std::vector<std::string> env;
  for (const auto& [name, value] : platform::Environment()) {
    if (!isGridConfKey(name)) env.push_back(name + "=" + value);
  }
  return env;
}

// Keeps VLC's video window on its tile: looks for it until it appears
// (for at most kFindWindowFor), then places it whenever it has moved, for
// kPlaceWindowFor, or until the player ends.
common::Task<void> placeVLCWindow(common::Clock& clock, int pid, screenRect rect,
                                  std::shared_ptr<common::Signal> ended) {
  // Both the ticks and the two time limits go by the clock passed in, not by the system's clock
  // directly.
  common::Timer tick(co_await common::asio::this_coro::executor, clock);
  const common::SteadyTime started = clock.Now();
  std::optional<common::SteadyTime> found;
  platform::WindowID window = 0;
  while (!ended->IsSet()) {
    const common::SteadyTime now = clock.Now();
    // Zero stands for a window not found yet. Once an id is known the search is not repeated, and
    // the same pass goes on to place the window.
    if (window == 0) {
      if (now - started >= kFindWindowFor) co_return;
      // Both window calls go through OffPool, so that this coroutine is suspended meanwhile and
      // does not hold up its executor.
      auto find = [pid] { return platform::FindProcessWindow(pid, "vlc"); };
      window = co_await common::OffPool(find);
      // The time is that of the start of this pass, read before the search. A window found in a
      // pass that starts at 12 s is therefore held in place until a pass starts at 27 s or later.
      if (window != 0) found = now;
    }
    if (window != 0) {
      if (now - *found >= kPlaceWindowFor) co_return;
      auto place = [window, rect] {
        // Lives until the lambda returns, so it spans the placement and is made and destroyed on
        // the thread that does it.
        const platform::PhysicalPixels physical;
        return platform::PlaceWindow(window, rect);
      };
      (void)co_await common::OffPool(place);
    }
    // The wait ends at the next tick or as soon as the player has ended, whichever comes first;
    // the loop condition then tells the two apart.
    tick.Reset(kPlaceTick);
    (void)co_await (tick.Wait() || ended->Wait());
  }
}

}  // namespace

defs::JSON screenRectJSON(const screenRect& r) {
  defs::JSON j = defs::JSON::object();
  j["x"] = r.X;
  j["y"] = r.Y;
  j["w"] = r.W;
  j["h"] = r.H;
  if (r.Primary) j["primary"] = true;
  return j;
}

std::vector<screenRect> gridRects(const screenRect& s, int n) {
  std::vector<screenRect> out;
  if (n < 1) return out;
  // In 64 bits: a width times a column stays exact.
  auto bound = [n](int size, int i) { return static_cast<int>(static_cast<int64_t>(size) * i / n); };
  // A width of 1000 in three columns has its bounds at 0, 333, 666 and 1000, so the tiles are 333,
  // 333 and 334 wide.
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      const int x0 = bound(s.W, c);
      // The right edge is computed with the same formula as the left edge of the next tile.
      // Dividing the width once and multiplying would lose the remainder and leave a strip
      // uncovered at the far edge.
      const int x1 = bound(s.W, c + 1);
      const int y0 = bound(s.H, r);
      const int y1 = bound(s.H, r + 1);
      out.push_back({s.X + x0, s.Y + y0, x1 - x0, y1 - y0, false});
    }
  }
  return out;
}

// Both lists make the player exit when its stream ends. playGridTile waits for that exit, and
// runGridTile then tries the tile again, so a player that stayed open would hold its tile on a
// dead stream.
std::vector<std::string> gridArgs(std::string_view kind, const std::string& url, const std::string& title,
                                  const screenRect& r) {
  if (kind == "VLC") {
    // VLC refuses to start on an option it does not know. "--dummy-quiet"
    // exists only in VLC for Windows, and "--rtsp-tcp" only where VLC has
    // its live555 RTSP module (Debian's has none), so the latter goes with
    // RTSP addresses alone.
    std::vector<std::string> args = {"-I",
                                     "dummy",
                                     "--ignore-config",
                                     "--no-one-instance",
                                     "--play-and-exit",
                                     "--no-video-deco",
                                     "--no-video-title-show",
                                     "--no-audio",
                                     "--network-caching=300"};
    if (url.starts_with("rtsp")) args.emplace_back("--rtsp-tcp");
    // Position alone is given here; placeVLCWindow sets the full rectangle once the window exists.
    args.push_back("--video-x=" + std::to_string(r.X));
    args.push_back("--video-y=" + std::to_string(r.Y));
    args.push_back("--video-title=" + title);
    args.push_back(url);
    return args;
  }
  // FFplay takes position and size on its command line, which is why no window task is started for
  // it. The values follow their options as separate elements, so the pairs must be kept together.
  std::vector<std::string> args = {
      "-fflags",   "nobuffer",          "-flags", "low_delay",         "-framedrop",    "-an",
      "-noborder", "-autoexit",         "-left",  std::to_string(r.X), "-top",          std::to_string(r.Y),
      "-x",        std::to_string(r.W), "-y",     std::to_string(r.H), "-window_title", title};
  if (url.starts_with("rtsp")) {
    args.emplace_back("-rtsp_transport");
    args.emplace_back("tcp");
  }
  args.push_back(url);
  return args;
}

// When all three are off, the error carries the reason of the first choice, as in "the RTSP, SRT
// and RTMP servers are off: the RTSP server is off". The reasons of the other two are dropped.
common::Result<gridSource> gridURL(const conf::Conf& c, std::string_view name) {
  auto rtsp = localURL(c, "rtsp", name);
  if (rtsp) return gridSource{std::move(*rtsp), "rtsp"};
  for (const char* proto : {"srt", "rtmp"}) {
    if (auto url = localURL(c, proto, name)) return gridSource{std::move(*url), proto};
  }
  return common::Fail(common::Errorf("the RTSP, SRT and RTMP servers are off: %w", rtsp.error()));
}

// A null body or missing keys give no tiles and screen 0. That passes here and is refused by
// gridColumns, since zero tiles is not a layout. The screen number is not checked here either;
// onPlayerGridOpen does that against the screens present.
common::Result<gridOpenRequest> decodeGridOpen(std::string_view body) {
  auto value = conf::jsonwrapper::Parse(body);
  if (!value) return common::Fail(value.error());
  gridOpenRequest r;
  if (value->is_null()) return r;
  if (!value->is_object()) return common::Fail(conf::jsonwrapper::detail::TypeError(*value, "", "playerGridRequest"));
  if (const auto it = value->find("tiles"); it != value->end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, r.tiles, "tiles"); !st) return common::Fail(st.error());
  }
  if (const auto it = value->find("screen"); it != value->end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, r.screen, "screen"); !st) return common::Fail(st.error());
  }
  return r;
}

common::Result<int> gridColumns(const std::vector<std::string>& tiles) {
  int columns = 0;
  switch (tiles.size()) {
    case 1: columns = 1; break;
    case 4: columns = 2; break;
    case 9: columns = 3; break;
    default: return common::Fail("the layout must have 1, 4 or 9 tiles");
  }
  bool any = false;
  for (const auto& name : tiles) {
    // An empty name is a tile left blank. It keeps its position in the layout but gets no task and
    // no player.
    if (name.empty()) continue;
    if (auto st = conf::IsValidPathName(name); !st) {
      return common::Fail(common::Errorf("invalid path name: %w", st.error()));
    }
    any = true;
  }
  // A layout of blank tiles alone is refused, so an open request cannot serve to close the grid;
  // that is done by DELETE.
  if (!any) return common::Fail("choose the streams of the tiles first");
  return columns;
}

// The state is made before the routes are registered, because the handlers use playerGrid_ without
// checking it for null.
void Dashboard::routesPlayerGrid(protocols::httpp::RouterGroup& g) {
  playerGrid_ = std::make_shared<playerGridState>();
  route(g, "GET", "/playergrid", &Dashboard::onPlayerGridGet);
  route(g, "POST", "/playergrid", &Dashboard::onPlayerGridOpen);
  route(g, "DELETE", "/playergrid", &Dashboard::onPlayerGridClose);
}

namespace {

// Counts the tiles that have a task, which includes those waiting for their path to come online
// with no player running. It takes the mutex itself, so it must not be called with the mutex held.
int openTiles(playerGridState& s) {
  std::lock_guard lock(s.mutex);
  int n = 0;
  for (const auto& t : s.tiles) n += t != nullptr ? 1 : 0;
  return n;
}

}  // namespace

common::Task<void> Dashboard::onPlayerGridGet(Context& ctx) {
  if (!isLoopback(ctx.Req.RemoteAddr)) {
    co_await writeError(ctx, 403, common::Error(kGridOnlyHere));
    co_return;
  }
  // The player and screen lookups run through OffPool, so the request's executor is free while
  // they last.
  const std::string kind = co_await common::OffPool([] { return externalPlayer().Kind; });
  const std::vector<screenRect> screens = co_await common::OffPool([] { return platform::Screens(); });
  defs::JSON list = defs::JSON::array();
  for (const auto& s : screens) list.push_back(screenRectJSON(s));
  defs::JSON out = defs::JSON::object();
  out["player"] = kind;
  out["screens"] = std::move(list);
  out["open"] = openTiles(*playerGrid_);
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onPlayerGridOpen(Context& ctx) {
  if (!isLoopback(ctx.Req.RemoteAddr)) {
    co_await writeError(ctx, 403, common::Error(kGridOnlyHere));
    co_return;
  }
  auto body = co_await protocols::httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeGridOpen(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  const auto columns = gridColumns(req->tiles);
  if (!columns) {
    co_await writeError(ctx, 400, columns.error());
    co_return;
  }
  // Looked up here to refuse early and to name the player in the answer. Each tile looks it up
  // again when it starts.
  const playerFound player = co_await common::OffPool([] { return externalPlayer(); });
  if (player.Kind.empty()) {
    co_await writeError(ctx, 400, common::Error("no external player found: install VLC or FFmpeg"));
    co_return;
  }
  const auto c = Parent->APIConfigSnapshot();
  // A trial with a made-up name: it tells whether one of the servers is on, and the URL itself is
  // not used. Each tile builds its own later. A missing configuration is answered like one with
  // all servers off.
  const auto source = c != nullptr ? gridURL(*c, "placeholder")
                                   : common::Result<gridSource>(common::Fail("the RTSP, SRT and RTMP servers are off: "
                                                                             "the RTSP server is off"));
  if (!source) {
    co_await writeError(ctx, 400, source.error());
    co_return;
  }
  std::vector<screenRect> screens = co_await common::OffPool([] { return platform::Screens(); });
  // With no screen reported, the tiles are laid out over an assumed 1920x1080 screen at the
  // origin, so the index below has an element to refer to.
  if (screens.empty()) screens.push_back({0, 0, 1920, 1080, true});
  // A number out of range means the first screen: with two screens, both -1 and 2 become 0. The
  // sign is tested before the cast, which would turn a negative number into a huge one.
  const int screen = req->screen < 0 || static_cast<size_t>(req->screen) >= screens.size() ? 0 : req->screen;
  setPlayerGrid(req->tiles, gridRects(screens[static_cast<size_t>(screen)], *columns));
  Log(logger::Level::Info, "multiviewer opened in %s on screen %d", player.Kind, screen + 1);
  defs::JSON out = defs::JSON::object();
  out["player"] = player.Kind;
  out["open"] = openTiles(*playerGrid_);
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onPlayerGridClose(Context& ctx) {
  if (!isLoopback(ctx.Req.RemoteAddr)) {
    co_await writeError(ctx, 403, common::Error(kGridOnlyHere));
    co_return;
  }
  // With no names each present tile is told to stop and the list becomes empty, hence the fixed 0
  // in the answer. The players are killed by their own tasks, which may be after the answer is
  // sent.
  setPlayerGrid({}, {});
  Log(logger::Level::Info, "multiviewer closed in the external player");
  defs::JSON out = defs::JSON::object();
  out["open"] = 0;
  co_await writeJSON(ctx, 200, out);
}

// Replaces the grid as a whole under the mutex, so two requests cannot interleave and openTiles
// sees either the old list or the new one.
void Dashboard::setPlayerGrid(const std::vector<std::string>& names, const std::vector<screenRect>& rects) {
  playerGridState& s = *playerGrid_;
  std::lock_guard lock(s.mutex);
  std::vector<std::shared_ptr<gridTile>> next(names.size());
  for (size_t i = 0; i < s.tiles.size(); ++i) {
    const auto& t = s.tiles[i];
    if (t == nullptr) continue;
    // A tile is kept if position, name and rectangle all match. Going from four to nine tiles on a
    // 1920x1080 screen shrinks the first from 960x540 to 640x360, so even the same stream there
    // gets a new task.
    if (i < names.size() && i < rects.size() && names[i] == t->name && rects[i] == t->rect) {
      next[i] = t;  // unchanged: its player keeps running
    } else {
      // Merely signals: the tile's task kills the player itself. That task holds its own
      // reference, so the tile outlives its removal from the list.
      t->cancel.Set();
    }
  }
  for (size_t i = 0; i < names.size() && i < rects.size(); ++i) {
    // Skips tiles carried over above, which would otherwise get a second task and a second player,
    // and blank ones.
    if (next[i] != nullptr || names[i].empty()) continue;
    auto t = std::make_shared<gridTile>();
    t->name = names[i];
    t->rect = rects[i];
    next[i] = t;
    // Counted before the task is spawned, so the count never lags behind the tasks. The completion
    // handler takes it back also when the task ends with an exception.
    loops_.Add();
    common::asio::co_spawn(Runtime->MakeStrand(), runGridTile(std::move(t)),
                           [this](std::exception_ptr) { loops_.Done(); });
  }
  s.tiles = std::move(next);
}

// Runs for as long as the tile is in the grid: it plays while the path is up, and pauses between
// tries. The tile is taken by value to keep it alive across the suspensions.
common::Task<void> Dashboard::runGridTile(std::shared_ptr<gridTile> t) {
  common::Timer pause(co_await common::asio::this_coro::executor, loopClock());
  auto stopped = [&] { return t->cancel.IsSet() || closing_->IsSet(); };
  while (!stopped()) {
    if (PathManager != nullptr) {
      // A copy, because the call takes the string by move while t->name is needed again on the
      // next round.
      std::string name = t->name;
      const auto path = co_await PathManager->APIPathsGet(std::move(name));
      // Stopping is tested once more, since the tile may have been cancelled while the path was
      // being fetched; without it a player would be started just to be killed.
      if (path && path->Online && path->Available && !stopped()) co_await playGridTile(t);
    }
    if (stopped()) break;
    // The pause follows every outcome but a stop, so a player that exits at once is started again
    // no sooner than three seconds later.
    pause.Reset(kTileRetry);
    (void)co_await (pause.Wait() || t->cancel.Wait() || closing_->Wait());
  }
}

// Runs one player from start to end. Player and configuration are read anew each time, so a player
// installed or a port changed in the meantime counts from the next try. Each early return simply
// leads to the pause in runGridTile.
common::Task<void> Dashboard::playGridTile(std::shared_ptr<gridTile> t) {
  const playerFound player = co_await common::OffPool([] { return externalPlayer(); });
  if (player.Kind.empty()) co_return;
  const auto c = Parent->APIConfigSnapshot();
  if (c == nullptr) co_return;
  auto source = gridURL(*c, t->name);
  if (!source) co_return;

  std::vector<std::string> argv = {player.Path};
  for (auto& a : gridArgs(player.Kind, source->url, "VELM Live - " + t->name, t->rect)) argv.push_back(std::move(a));
  platform::ProcessGroup::StartOptions o;
  o.Stderr = platform::ProcessGroup::StartOptions::StderrDiscard;
  // Its own process group, killed when the tile stops and by the system
  // should the server die first.
  auto group = platform::ProcessGroup::Start(argv, playerEnvironment(), o);
  if (!group) {
    Log(logger::Level::Warn, "multiviewer: unable to start %s: %v", player.Kind, group.error().Message());
    co_return;
  }
  // Refers to the object held by the local result, so it is valid until this coroutine returns.
  platform::ProcessGroup& g = **group;
  const screenRect& r = t->rect;
  Log(logger::Level::Debug, "multiviewer: %s plays %s (%s) at %d,%d %dx%d", player.Kind, t->name, source->proto, r.X,
      r.Y, r.W, r.H);

  // Shared with the window task, which may still be in a window call when this coroutine has
  // returned.
  auto ended = std::make_shared<common::Signal>();
  if (player.Kind == "VLC") {
    loops_.Add();
    common::asio::co_spawn(Runtime->MakeStrand(), placeVLCWindow(loopClock(), g.Pid(), r, ended),
                           [this](std::exception_ptr) { loops_.Done(); });
  }
  (void)co_await (g.Wait() || t->cancel.Wait() || closing_->Wait());
  // The player with whatever it started, whether it ended or the tile did.
  g.Kill();
  (void)co_await g.Wait();
  // Lets the window task finish now. Without it the task would go on looking for or placing the
  // window of a dead process until its time limits ran out.
  ended->Set();
}

}  // namespace velm::dashboard
