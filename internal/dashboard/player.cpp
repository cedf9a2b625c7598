// The external player: finding it, its arguments, and POST /api/openplayer.
#include "internal/dashboard/player.hpp"

#include <nlohmann/json.hpp>

#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/overview.hpp"
#include "platform/detached_process.hpp"
#include "platform/environment.hpp"
#include "platform/process_group.hpp"

namespace velm::dashboard {

namespace {

// Both strings stay empty when the body leaves them out; an empty proto matches none of the
// protocols of localURL.
struct openPlayerRequest {
  std::string name;
  std::string proto;
};

// A null body decodes like an empty object, while any other value that is not an object is
// refused. The two keys are looked up by name, so further keys in the object are not read here.
common::Result<openPlayerRequest> decodeOpenPlayer(std::string_view body) {
  auto value = conf::jsonwrapper::Parse(body);
  if (!value) return common::Fail(value.error());
  openPlayerRequest r;
  if (value->is_null()) return r;
  if (!value->is_object()) return common::Fail(conf::jsonwrapper::detail::TypeError(*value, "", "openPlayerRequest"));
  if (const auto it = value->find("name"); it != value->end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, r.name, "name"); !st) return common::Fail(st.error());
  }
  if (const auto it = value->find("proto"); it != value->end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, r.proto, "proto"); !st) return common::Fail(st.error());
  }
  return r;
}

}  // namespace

// Tries the pairs in order and returns at the first program found, so the order of the list is the
// preference. The first word of a pair is the kind that playerArgs and gridArgs compare with,
// capitals included; the second is the program name that is looked up.
playerFound externalPlayer() {
  for (const auto& [kind, program] : {std::pair{"VLC", "vlc"}, std::pair{"ffplay", "ffplay"}}) {
    if (auto path = platform::LookPath(program)) return {kind, *path};
  }
  return {};
}

// The protocol word is compared exactly, so "SRT" falls through to "unsupported protocol". The
// name goes into the URL as given; onOpenPlayer checks it with IsValidPathName beforehand.
common::Result<std::string> localURL(const conf::Conf& c, std::string_view proto, std::string_view name) {
  if (proto == "srt") {
    if (!c.SRT) return common::Fail("the SRT server is off");
    return common::Sprintf("srt://127.0.0.1:%d?streamid=read:%s", portOf(c.SRTAddress), name);
  }
  if (proto == "rtmp") {
    if (!c.RTMP || c.RTMPEncryption.Value == "strict") return common::Fail("the RTMP server is off");
    return common::Sprintf("rtmp://127.0.0.1:%d/%s", portOf(c.RTMPAddress), name);
  }
  if (proto == "rtsp") {
    if (!c.RTSP || c.RTSPEncryption.Value == "strict") return common::Fail("the RTSP server is off");
    return common::Sprintf("rtsp://127.0.0.1:%d/%s", portOf(c.RTSPAddress), name);
  }
  return common::Fail("unsupported protocol");
}

std::vector<std::string> playerArgs(std::string_view kind, std::string_view name, std::string_view proto,
                                    const std::string& url) {
  const std::string title = common::Sprintf("VELM Live - %s (%s)", name, proto);
  if (kind == "VLC") {
    // "--rtsp-tcp" belongs to VLC's live555 RTSP module, which not every VLC
    // has (Debian's has none), and VLC refuses to start on an unknown option.
    if (proto == "rtsp") return {"--network-caching=300", "--rtsp-tcp", "--meta-title=" + title, url};
    return {"--network-caching=300", "--meta-title=" + title, url};
  }
  // Any kind but "VLC" gets FFplay's options. "-window_title" takes the next element as its value,
  // so the two must stay side by side, and no quoting is needed for the spaces in the title.
  std::vector<std::string> args = {"-fflags", "nobuffer", "-flags", "low_delay", "-framedrop", "-window_title", title};
  // An option of FFmpeg's RTSP reader, so it is left out for the other protocols.
  if (proto == "rtsp") {
    args.emplace_back("-rtsp_transport");
    args.emplace_back("tcp");
  }
  args.push_back(url);
  return args;
}

common::Task<void> Dashboard::onOpenPlayer(Context& ctx) {
  // Comes before the body is read: the player opens on this computer's own desktop, so a request
  // from elsewhere is turned away whatever it holds.
  if (!isLoopback(ctx.Req.RemoteAddr)) {
    co_await writeError(ctx, 403, common::Error("external players can be opened only from this computer"));
    co_return;
  }
  auto body = co_await protocols::httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeOpenPlayer(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  if (auto st = conf::IsValidPathName(req->name); !st) {
    co_await writeError(ctx, 400, common::Errorf("invalid path name: %w", st.error()));
    co_return;
  }
  // The switches, encryption modes and ports all come from this one snapshot, so the URL cannot
  // mix two configurations. Without a configuration the answer is the same as for an unknown
  // protocol.
  const auto c = Parent->APIConfigSnapshot();
  if (!c) {
    co_await writeError(ctx, 400, common::Error("unsupported protocol"));
    co_return;
  }
  auto url = localURL(*c, req->proto, req->name);
  if (!url) {
    co_await writeError(ctx, 400, url.error());
    co_return;
  }
  const playerFound player = externalPlayer();
  if (player.Kind.empty()) {
    co_await writeError(ctx, 400, common::Error("no external player found: install VLC or FFmpeg"));
    co_return;
  }
  // The program file comes first, then the arguments, each as an element of its own.
  std::vector<std::string> argv = {player.Path};
  for (auto& a : playerArgs(player.Kind, req->name, req->proto, *url)) argv.push_back(std::move(a));
  std::vector<std::string> env;
  for (const auto& [k, v] : platform::Environment()) env.push_back(k + "=" + v);
  // A program of the operator's: it outlives the server, which never stops
  // it, and is reaped when it exits.
  if (auto pid = platform::StartDetached(argv, env); !pid) {
    co_await writeError(ctx, 500, common::Errorf("unable to start %s: %w", player.Kind, pid.error()));
    co_return;
  }
  Log(logger::Level::Info, "opened %s in %s", *url, player.Kind);
  defs::JSON out = defs::JSON::object();
  out["player"] = player.Kind;
  co_await writeJSON(ctx, 200, out);
}

}  // namespace velm::dashboard
