// The status and kick endpoints: each asks the path manager or one server
// and writes what it answers. The client queries that session and
// connection records carry are shown with their secret values redacted.
#include <type_traits>
#include <utility>

#include "common/url.hpp"
#include "internal/api/api.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/forward/manager.hpp"
#include "internal/protocols/httpp/redacted_query.hpp"
#include "internal/staticsources/handler.hpp"

namespace velm::api {

namespace httpp = protocols::httpp;

namespace {

// Publish keys and tokens travel in the query: never shown.
template <typename T>
void redactQuery(T& item) {
  // The requires test is settled at compile time, so for item types without a Query member this
  // does nothing.
  if constexpr (requires { item.Query; }) item.Query = httpp::RedactedQuery(item.Query);
}

}  // namespace

// Returns false after answering 400 itself, and then leaves `id` unchanged; the caller only has to
// stop.
common::Task<bool> API::readID(Context& ctx, std::string_view text, common::UUID& id) {
  auto u = parseUUID(text);
  if (!u) {
    co_await writeError(ctx, 400, u.error());
    co_return false;
  }
  id = *u;
  co_return true;
}

// `fn` is taken by value, so it and its captures live in this coroutine's frame until the awaited
// call finishes. `not_found` may be null, in which case every error of `fn` answers 500.
template <typename List, typename Fn>
common::Task<void> API::doList(Context& ctx, const common::ErrorKind* not_found, Fn fn) {
  common::Result<List> res = co_await fn();
  if (!res) {
    co_await writeError(ctx, not_found != nullptr && res.error().Is(*not_found) ? 404 : 500, res.error());
    co_return;
  }
  List list = std::move(*res);
  // Counted before paginate shortens Items, so ItemCount is the total while PageCount depends on
  // the requested page size.
  list.ItemCount = static_cast<int>(list.Items.size());
  Page page;
  // The page parameters are checked only after the server has answered, so a failure of `fn` wins
  // over a bad page query.
  if (!co_await readPage(ctx, page)) co_return;
  list.PageCount = paginate(list.Items, page);
  // Runs after paging, so only the items that will be sent are redacted, and before MarshalJSON,
  // so no raw query reaches the body.
  for (auto& item : list.Items) redactQuery(item);
  std::string body = conf::jsonwrapper::Dump(list.MarshalJSON());
  co_await writeJSON(ctx, 200, std::move(body));
}

// Accepts two error kinds because a lookup can fail at two levels, such as no such path or no such
// destination on it. Either one answers 404, a null pointer is skipped, and any other error
// answers 500.
template <typename Fn>
common::Task<void> API::doGet(Context& ctx, const common::ErrorKind* not_found, const common::ErrorKind* not_found2,
                              Fn fn) {
  auto res = co_await fn();
  if (!res) {
    const bool missing = (not_found != nullptr && res.error().Is(*not_found)) ||
                         (not_found2 != nullptr && res.error().Is(*not_found2));
    co_await writeError(ctx, missing ? 404 : 500, res.error());
    co_return;
  }
  auto item = std::move(*res);
  // `item` is a value moved out of the result, so redacting it changes only what is shown.
  redactQuery(item);
  std::string body = conf::jsonwrapper::Dump(item.MarshalJSON());
  co_await writeJSON(ctx, 200, std::move(body));
}

// The error kind is a reference here, so unlike in doList and doGet it cannot be left out. A
// successful kick returns no item, just the OK answer.
template <typename Fn>
common::Task<void> API::doKick(Context& ctx, const common::ErrorKind& not_found, Fn fn) {
  common::Status st = co_await fn();
  if (!st) {
    co_await writeError(ctx, st.error().Is(not_found) ? 404 : 500, st.error());
    co_return;
  }
  co_await writeOK(ctx);
}

// ---- paths ----

common::Task<void> API::onPathsList(Context& ctx) {
  // The lambda copies the manager pointer and is not a coroutine itself: it returns the manager's
  // task, which doList awaits. A null error kind fits because listing all paths names nothing that
  // could be missing.
  auto fn = [pm = PathManager]() { return pm->APIPathsList(); };
  co_await doList<defs::APIPathList>(ctx, nullptr, std::move(fn));
}

common::Task<void> API::onPathsGet(Context& ctx) {
  std::string name;
  if (!co_await readName(ctx, name)) co_return;
  // `name` is captured by value and so stays valid while doGet waits for the manager.
  auto fn = [pm = PathManager, name]() { return pm->APIPathsGet(name); };
  co_await doGet(ctx, &conf::ErrPathNotFound, nullptr, std::move(fn));
}

common::Task<void> API::onForwardDestsList(Context& ctx) {
  auto query = common::ParseQuery(ctx.Req.URL.RawQuery);
  // A query that does not parse, a missing path and an empty one all end as "invalid path".
  const std::string path = query ? common::QueryValue(*query, "path").value_or("") : "";
  if (path.empty()) {
    const common::Error err("invalid path");
    co_await writeError(ctx, 400, err);
    co_return;
  }
  auto fn = [pm = PathManager, path]() { return pm->APIForwardDestsList(path); };
  // The list belongs to one path, so here an unknown path must answer 404, unlike in the other
  // lists.
  co_await doList<defs::APIForwardDestList>(ctx, &conf::ErrPathNotFound, std::move(fn));
}

common::Task<void> API::onForwardDestsGet(Context& ctx) {
  auto query = common::ParseQuery(ctx.Req.URL.RawQuery);
  if (!query) query = std::vector<std::pair<std::string, std::string>>{};
  common::UUID id;
  const std::string id_text = common::QueryValue(*query, "id").value_or("");
  // The id is checked before the path, so a request lacking both reports the id. A missing id
  // reaches parseUUID as empty text and fails with "invalid UUID length: 0".
  if (!co_await readID(ctx, id_text, id)) co_return;
  const std::string path = common::QueryValue(*query, "path").value_or("");
  if (path.empty()) {
    const common::Error err("invalid path");
    co_await writeError(ctx, 400, err);
    co_return;
  }
  auto fn = [pm = PathManager, path, id]() { return pm->APIForwardDestsGet(path, id); };
  co_await doGet(ctx, &conf::ErrPathNotFound, &forward::ErrDestNotFound, std::move(fn));
}

common::Task<void> API::onStaticSourcesGet(Context& ctx) {
  std::string name;
  if (!co_await readName(ctx, name)) co_return;
  auto fn = [pm = PathManager, name]() { return pm->APIStaticSourcesGet(name); };
  // Tells apart an unknown path and a path without a static source in the message; both answer
  // 404.
  co_await doGet(ctx, &conf::ErrPathNotFound, &staticsources::ErrNoStaticSource, std::move(fn));
}

// ---- the server families ----

// One family's handlers over a server field: list, get by id, kick by id.
#define VELM_API_LIST(Handler, Field, Op, List)                \
  common::Task<void> API::Handler(Context& ctx) {              \
    auto fn = [s = Field]() { return s->Op(); };               \
    co_await doList<List>(ctx, nullptr, std::move(fn));        \
  }
// Expands to a whole member function. Field is read when the handler runs and its pointer is
// copied into the lambda; Op is the server method to call. The id comes from the route, not the
// query, and a malformed one gets 400 before the server is asked.
#define VELM_API_GET(Handler, Field, Op, NotFound)                      \
  common::Task<void> API::Handler(Context& ctx) {                       \
    common::UUID id;                                                    \
    if (!co_await readID(ctx, ctx.Param("id"), id)) co_return;          \
    auto fn = [s = Field, id]() { return s->Op(id); };                  \
    co_await doGet(ctx, &(NotFound), nullptr, std::move(fn));           \
  }
// Differs from the get form only in awaiting doKick, which takes the error kind by reference.
#define VELM_API_KICK(Handler, Field, Op, NotFound)                     \
  common::Task<void> API::Handler(Context& ctx) {                       \
    common::UUID id;                                                    \
    if (!co_await readID(ctx, ctx.Param("id"), id)) co_return;          \
    auto fn = [s = Field, id]() { return s->Op(id); };                  \
    co_await doKick(ctx, NotFound, std::move(fn));                      \
  }

// Each line defines one handler, and Op must return what its helper expects: a result holding the
// named list, a result holding one item, or a plain status for a kick.
VELM_API_LIST(onHLSMuxersList, HLSServer, APIMuxersList, defs::APIHLSMuxerList)
VELM_API_LIST(onHLSSessionsList, HLSServer, APISessionsList, defs::APIHLSSessionList)
VELM_API_GET(onHLSSessionsGet, HLSServer, APISessionsGet, defs::ErrSessionNotFound)
VELM_API_KICK(onHLSSessionsKick, HLSServer, APISessionsKick, defs::ErrSessionNotFound)

common::Task<void> API::onHLSMuxersGet(Context& ctx) {
  // Muxers are looked up by path name instead of UUID, so this handler is written out rather than
  // made by the get macro.
  std::string name;
  if (!co_await readName(ctx, name)) co_return;
  auto fn = [s = HLSServer, name]() { return s->APIMuxersGet(name); };
  co_await doGet(ctx, &defs::ErrMuxerNotFound, nullptr, std::move(fn));
}

// RTSP connections can be listed and read, while kicking works on sessions. The encrypted variants
// repeat the handlers of the plain ones over their own server field, with the same list types and
// error kinds. RTMP and SRT kick connections; WebRTC and MoQ kick sessions.
VELM_API_LIST(onRTSPConnsList, RTSPServer, APIConnsList, defs::APIRTSPConnsList)
VELM_API_GET(onRTSPConnsGet, RTSPServer, APIConnsGet, defs::ErrConnectionNotFound)
VELM_API_LIST(onRTSPSessionsList, RTSPServer, APISessionsList, defs::APIRTSPSessionList)
VELM_API_GET(onRTSPSessionsGet, RTSPServer, APISessionsGet, defs::ErrSessionNotFound)
VELM_API_KICK(onRTSPSessionsKick, RTSPServer, APISessionsKick, defs::ErrSessionNotFound)

VELM_API_LIST(onRTSPSConnsList, RTSPSServer, APIConnsList, defs::APIRTSPConnsList)
VELM_API_GET(onRTSPSConnsGet, RTSPSServer, APIConnsGet, defs::ErrConnectionNotFound)
VELM_API_LIST(onRTSPSSessionsList, RTSPSServer, APISessionsList, defs::APIRTSPSessionList)
VELM_API_GET(onRTSPSSessionsGet, RTSPSServer, APISessionsGet, defs::ErrSessionNotFound)
VELM_API_KICK(onRTSPSSessionsKick, RTSPSServer, APISessionsKick, defs::ErrSessionNotFound)

VELM_API_LIST(onRTMPConnsList, RTMPServer, APIConnsList, defs::APIRTMPConnList)
VELM_API_GET(onRTMPConnsGet, RTMPServer, APIConnsGet, defs::ErrConnectionNotFound)
VELM_API_KICK(onRTMPConnsKick, RTMPServer, APIConnsKick, defs::ErrConnectionNotFound)

VELM_API_LIST(onRTMPSConnsList, RTMPSServer, APIConnsList, defs::APIRTMPConnList)
VELM_API_GET(onRTMPSConnsGet, RTMPSServer, APIConnsGet, defs::ErrConnectionNotFound)
VELM_API_KICK(onRTMPSConnsKick, RTMPSServer, APIConnsKick, defs::ErrConnectionNotFound)

VELM_API_LIST(onWebRTCSessionsList, WebRTCServer, APISessionsList, defs::APIWebRTCSessionList)
VELM_API_GET(onWebRTCSessionsGet, WebRTCServer, APISessionsGet, defs::ErrSessionNotFound)
VELM_API_KICK(onWebRTCSessionsKick, WebRTCServer, APISessionsKick, defs::ErrSessionNotFound)

VELM_API_LIST(onSRTConnsList, SRTServer, APIConnsList, defs::APISRTConnList)
VELM_API_GET(onSRTConnsGet, SRTServer, APIConnsGet, defs::ErrConnectionNotFound)
VELM_API_KICK(onSRTConnsKick, SRTServer, APIConnsKick, defs::ErrConnectionNotFound)

VELM_API_LIST(onMoQSessionsList, MoQServer, APISessionsList, defs::APIMoQSessionList)
VELM_API_GET(onMoQSessionsGet, MoQServer, APISessionsGet, defs::ErrSessionNotFound)
VELM_API_KICK(onMoQSessionsKick, MoQServer, APISessionsKick, defs::ErrSessionNotFound)

#undef VELM_API_LIST
#undef VELM_API_GET
#undef VELM_API_KICK

}  // namespace velm::api
