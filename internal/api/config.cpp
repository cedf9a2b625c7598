// The configuration endpoints: reads show the redacted file configuration,
// writes hand a patch to the owner.
#include <utility>

#include "internal/api/api.hpp"
#include "internal/conf/conf_codec.hpp"
#include "internal/conf/redact.hpp"

namespace velm::api {

namespace {

// The redacted copy of the owner's file configuration.
common::Result<conf::Conf> redactedSnapshot(apiParent& parent) {
  // `snap` shares ownership of the configuration, so it stays alive while Redact reads it. A null
  // snapshot becomes an error here, which the read handlers below answer with 500.
  auto snap = parent.APIConfigSnapshot();
  if (!snap) return common::Fail("configuration not available");
  return conf::Redact(*snap);
}

}  // namespace

// Returns false once the 400 answer has been written, so the caller must then stop without writing
// anything more. A body that cannot be read and one that does not decode into `dst` both end this
// way.
template <typename T>
common::Task<bool> API::readBodyInto(Context& ctx, T& dst) {
  auto body = co_await readBody(*ctx.Req.Body);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return false;
  }
  if (auto st = conf::jsonwrapper::Decode(*body, dst); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return false;
  }
  co_return true;
}

// Reads the global part from the redacted copy, never from the owner's snapshot directly.
common::Task<void> API::onConfigGlobalGet(Context& ctx) {
  auto c = redactedSnapshot(*Parent);
  if (!c) {
    co_await writeError(ctx, 500, c.error());
    co_return;
  }
  std::string body = conf::jsonwrapper::Dump(c->Global().MarshalJSON());
  co_await writeJSON(ctx, 200, std::move(body));
}

// The handler only decodes the patch and wraps the owner's method in `op`; runConfigWrite is given
// that operation and the context to answer on. The lambda is not mutable, so its captured patch is
// const and the owner's by-value parameter gets a copy, while `t` is moved through.
common::Task<void> API::onConfigGlobalPatch(Context& ctx) {
  conf::OptionalGlobal patch;
  if (!co_await readBodyInto(ctx, patch)) co_return;
  auto op = [p = Parent, patch = std::move(patch)](Taken t) { return p->APIConfigGlobalPatch(patch, std::move(t)); };
  co_await runConfigWrite(ctx, std::move(op));
}

common::Task<void> API::onConfigPathDefaultsGet(Context& ctx) {
  auto c = redactedSnapshot(*Parent);
  if (!c) {
    co_await writeError(ctx, 500, c.error());
    co_return;
  }
  std::string body = conf::jsonwrapper::Dump(conf::jsonwrapper::ToJSON(c->PathDefaults));
  co_await writeJSON(ctx, 200, std::move(body));
}

common::Task<void> API::onConfigPathDefaultsPatch(Context& ctx) {
  conf::OptionalPath patch;
  if (!co_await readBodyInto(ctx, patch)) co_return;
  auto op = [p = Parent, patch = std::move(patch)](Taken t) {
    return p->APIConfigPathDefaultsPatch(patch, std::move(t));
  };
  co_await runConfigWrite(ctx, std::move(op));
}

// ItemCount is set before paginate cuts the list down to one page, so it counts all paths. With
// two paths, itemsPerPage=1 and page=1, the answer holds the second path, an itemCount of 2 and a
// pageCount of 2.
common::Task<void> API::onConfigPathsList(Context& ctx) {
  auto c = redactedSnapshot(*Parent);
  if (!c) {
    co_await writeError(ctx, 500, c.error());
    co_return;
  }
  defs::APIPathConfList list;
  // The map keeps the names in ascending byte order.
  for (auto& [name, p] : c->Paths) list.Items.push_back(p);
  list.ItemCount = static_cast<int>(list.Items.size());
  Page page;
  // The page parameters are read after the snapshot, so a missing configuration gives 500 even
  // when the query is bad too.
  if (!co_await readPage(ctx, page)) co_return;
  list.PageCount = paginate(list.Items, page);
  std::string body = conf::jsonwrapper::Dump(list.MarshalJSON());
  co_await writeJSON(ctx, 200, std::move(body));
}

common::Task<void> API::onConfigPathsGet(Context& ctx) {
  std::string name;
  if (!co_await readName(ctx, name)) co_return;
  auto c = redactedSnapshot(*Parent);
  if (!c) {
    co_await writeError(ctx, 500, c.error());
    co_return;
  }
  // This looks up the exact key of an entry. A regular-expression entry is not matched against
  // concrete names here, unlike the FindPathConf lookup of the recordings endpoints.
  auto it = c->Paths.find(name);
  if (it == c->Paths.end()) {
    const common::Error err("path configuration not found");
    co_await writeError(ctx, 404, err);
    co_return;
  }
  std::string body = conf::jsonwrapper::Dump(conf::jsonwrapper::ToJSON(it->second));
  co_await writeJSON(ctx, 200, std::move(body));
}

// The name is checked before the body is read, so a request with a bad name is answered without
// decoding its entry.
common::Task<void> API::onConfigPathsAdd(Context& ctx) {
  std::string name;
  if (!co_await readName(ctx, name)) co_return;
  conf::OptionalPath entry;
  if (!co_await readBodyInto(ctx, entry)) co_return;
  auto op = [p = Parent, name = std::move(name), entry = std::move(entry)](Taken t) {
    return p->APIConfigPathsAdd(name, entry, std::move(t));
  };
  co_await runConfigWrite(ctx, std::move(op));
}

common::Task<void> API::onConfigPathsPatch(Context& ctx) {
  std::string name;
  if (!co_await readName(ctx, name)) co_return;
  conf::OptionalPath patch;
  if (!co_await readBodyInto(ctx, patch)) co_return;
  auto op = [p = Parent, name = std::move(name), patch = std::move(patch)](Taken t) {
    return p->APIConfigPathsPatch(name, patch, std::move(t));
  };
  co_await runConfigWrite(ctx, std::move(op));
}

// Takes the same input as add and patch, an OptionalPath under a name; the three differ only in
// the owner's method that `op` calls.
common::Task<void> API::onConfigPathsReplace(Context& ctx) {
  std::string name;
  if (!co_await readName(ctx, name)) co_return;
  conf::OptionalPath entry;
  if (!co_await readBodyInto(ctx, entry)) co_return;
  auto op = [p = Parent, name = std::move(name), entry = std::move(entry)](Taken t) {
    return p->APIConfigPathsReplace(name, entry, std::move(t));
  };
  co_await runConfigWrite(ctx, std::move(op));
}

// Needs no body: the name alone selects the entry.
common::Task<void> API::onConfigPathsDelete(Context& ctx) {
  std::string name;
  if (!co_await readName(ctx, name)) co_return;
  auto op = [p = Parent, name = std::move(name)](Taken t) { return p->APIConfigPathsDelete(name, std::move(t)); };
  co_await runConfigWrite(ctx, std::move(op));
}

}  // namespace velm::api
