/*
 * Runs one task that owns the table of live paths and serves queued events one at a time, so the
 * table itself needs no lock. Public calls run in the caller's task: they post an event carrying a
 * shared reply, wait for it, then talk to the path they were given. Listing the paths can skip the
 * queue when a cached copy is current. Reloading swaps in a new settings map and sorts the live
 * paths into kept, updated and closed. On shutdown the queue is closed and its waiters released
 * before the paths are closed one by one.
 */
#include "internal/core/path_manager.hpp"

#include <algorithm>
#include <cassert>
#include <set>

#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/core/path_conf.hpp"

namespace velm::core {
namespace {

// A refused authentication as the requester gets it: logged and delayed
// unless the protocol is to ask for credentials.
common::Task<common::Error> Refuse(auth::Error err, logger::Writer* author) {
  if (err.AskCredentials) co_return common::Error(ErrAskCredentials, err.String());
  if (author != nullptr) co_await auth::LogAndDelayError(*author, err);
  co_return common::Error(ErrAuthenticationFailed, err.String());
}

}  // namespace

PathManager::PathManager() = default;

PathManager::~PathManager() = default;

void PathManager::Initialize() {
  if (Clock == nullptr) Clock = &common::SteadyClock();
  actor_ = std::make_unique<common::Actor>(*Runtime);
  // The map is immutable and shared from here on. Entry() returns pointers that share ownership of
  // the whole map, so a path can go on using its settings after a reload has replaced confs_.
  confs_ = std::make_shared<const conf::PathMap>(std::move(PathConfs));
  PathConfs.clear();
  // Paths are created before the task is spawned, so nothing else touches paths_ yet. Entries with
  // an expression get no path here; theirs are created when a matching name is requested.
  for (const auto& [name, pc] : *confs_) {
    if (!pc.Regexp.Present()) CreatePath(Entry(&pc), name, {});
  }
  Log(logger::Level::Debug, "path manager created");
  initialized_ = true;
  actor_->Spawn([this]() -> common::Task<> { co_await Run(); });
}

// The stop event queues behind earlier ones, which are therefore still served. The actor is closed
// after done_, which Run sets once every path has ended.
common::Task<void> PathManager::AsyncClose() {
  if (!initialized_) co_return;
  Log(logger::Level::Debug, "path manager is shutting down");
  Post(StopEv{});
  co_await done_.Wait();
  co_await actor_->AsyncClose();
}

void PathManager::Close() {
  // Blocking a pool thread here could keep the manager's own task, which runs on that pool, from
  // ever finishing.
  assert(!common::Runtime::OnPoolThread());
  common::RunBlocking(*Runtime, AsyncClose());
}

void PathManager::ReloadPathConfs(conf::PathMap confs) { Post(ReloadEv{std::move(confs)}); }

void PathManager::ClosePathIfIdle(std::shared_ptr<Path> p) { Post(PathEv{PathOp::ClosePathIfIdle, std::move(p)}); }
void PathManager::RemovePath(std::shared_ptr<Path> p) { Post(PathEv{PathOp::RemovePath, std::move(p)}); }
void PathManager::SetPathNotReady(std::shared_ptr<Path> p) { Post(PathEv{PathOp::SetPathNotReady, std::move(p)}); }
void PathManager::SetPathReady(std::shared_ptr<Path> p) { Post(PathEv{PathOp::SetPathReady, std::move(p)}); }

// ---- requests, in the requester's task ----

common::Task<common::Result<PathManager::Handed>> PathManager::Request(
    Kind kind, defs::PathAccessRequest access, std::shared_ptr<const conf::Path> conf_to_compare,
    logger::Writer* author) {
  auto reply = std::make_shared<AuthReply<Handed>>();
  // When the queue refuses the event, nobody will complete the reply, so waiting for it would
  // hang.
  if (!Post(RequestEv{.kind = kind,
                      .access = std::move(access),
                      .conf_to_compare = std::move(conf_to_compare),
                      .reply = reply,
                      .conf_reply = nullptr})) {
    co_return common::Fail(common::ErrTerminated);
  }
  co_await reply->done.Wait();
  // The refusal is checked before the result, because a refused request completes the reply
  // without storing a result.
  if (reply->auth) co_return tl::unexpected(co_await Refuse(*reply->auth, author));
  co_return reply->result;
}

common::Task<common::Result<defs::PathFindPathConfRes>> PathManager::FindPathConf(defs::PathFindPathConfReq req) {
  auto reply = std::make_shared<AuthReply<defs::PathFindPathConfRes>>();
  if (!Post(RequestEv{.kind = Kind::FindPathConf,
                      .access = std::move(req.AccessRequest),
                      .conf_to_compare = nullptr,
                      .reply = nullptr,
                      .conf_reply = reply})) {
    co_return common::Fail(common::ErrTerminated);
  }
  co_await reply->done.Wait();
  if (reply->auth) co_return tl::unexpected(co_await Refuse(*reply->auth, req.Author));
  co_return reply->result;
}

common::Task<common::Result<defs::PathDescribeRes>> PathManager::Describe(defs::PathDescribeReq req) {
  // The access request is copied here because the whole of req is moved to the path below.
  auto handed = co_await Request(Kind::Describe, req.AccessRequest, nullptr, req.Author);
  if (!handed) co_return common::Fail(std::move(handed.error()));
  auto res = co_await handed->path->Describe(std::move(req));
  if (!res) co_return res;
  res->Path = handed->path;
  co_return res;
}

common::Task<common::Result<defs::PathAddPublisherRes>> PathManager::AddPublisher(defs::PathAddPublisherReq req) {
  // Passing on the settings the publisher was checked against lets the manager reject it if a
  // reload has changed them since.
  auto handed = co_await Request(Kind::AddPublisher, req.AccessRequest, req.ConfToCompare, req.Author);
  if (!handed) co_return common::Fail(std::move(handed.error()));
  auto res = co_await handed->path->AddPublisher(std::move(req));
  if (!res) co_return res;
  res->Path = handed->path;
  res->User = handed->user;
  co_return res;
}

common::Task<common::Result<defs::PathAddReaderRes>> PathManager::AddReader(defs::PathAddReaderReq req) {
  auto handed = co_await Request(Kind::AddReader, req.AccessRequest, nullptr, req.Author);
  if (!handed) co_return common::Fail(std::move(handed.error()));
  auto res = co_await handed->path->AddReader(std::move(req));
  if (!res) co_return res;
  res->Path = handed->path;
  res->User = handed->user;
  co_return res;
}

common::Task<std::vector<std::shared_ptr<defs::Path>>> PathManager::SetHLSServer(PathReadyListener* s) {
  auto reply = std::make_shared<Reply<std::vector<std::shared_ptr<defs::Path>>>>();
  if (!Post(SetHLSServerEv{s, reply})) co_return std::vector<std::shared_ptr<defs::Path>>{};
  co_await reply->done.Wait();
  if (!reply->result) co_return std::vector<std::shared_ptr<defs::Path>>{};
  co_return std::move(*reply->result);
}

// Unlike Request, this does not raise PendingRequests, so the path may be closed before the caller
// gets to it. The shared pointer keeps the object alive, not the path running.
common::Task<common::Result<std::shared_ptr<Path>>> PathManager::FindPath(std::string name) {
  auto reply = std::make_shared<Reply<std::shared_ptr<Path>>>();
  if (!Post(FindPathEv{std::move(name), reply})) co_return common::Fail(common::ErrTerminated);
  co_await reply->done.Wait();
  co_return reply->result;
}

common::Task<common::Result<defs::APIPath>> PathManager::APIPathsGet(std::string name) {
  auto p = co_await FindPath(std::move(name));
  if (!p) co_return common::Fail(std::move(p.error()));
  co_return co_await (*p)->APIPathsGet();
}

common::Task<common::Result<defs::APIForwardDestList>> PathManager::APIForwardDestsList(std::string name) {
  auto p = co_await FindPath(std::move(name));
  if (!p) co_return common::Fail(std::move(p.error()));
  co_return (*p)->APIForwardDestsList();
}

common::Task<common::Result<defs::APIForwardDest>> PathManager::APIForwardDestsGet(std::string name, common::UUID id) {
  auto p = co_await FindPath(std::move(name));
  if (!p) co_return common::Fail(std::move(p.error()));
  co_return (*p)->APIForwardDestsGet(id);
}

common::Task<common::Result<defs::APIStaticSource>> PathManager::APIStaticSourcesGet(std::string name) {
  auto p = co_await FindPath(std::move(name));
  if (!p) co_return common::Fail(std::move(p.error()));
  co_return co_await (*p)->APIStaticSourcesGet();
}

bool PathManager::Post(Event e) {
  // Counting before queueing makes the listing stale before the event can be served. With 5 events
  // posted and served the listing is valid; a sixth raises posted_ to 6, and ListedPaths returns
  // nothing until the task has caught up and written a new listing. A caller that posts a change
  // and then lists therefore does not get the older state.
  posted_.fetch_add(1);
  return events_.Push(std::move(e));
}

std::optional<std::vector<std::shared_ptr<Path>>> PathManager::ListedPaths() {
  std::lock_guard lock(listing_mutex_);
  if (!listing_ || listing_->served != posted_.load()) return std::nullopt;
  return listing_->paths;
}

common::Task<common::Result<defs::APIPathList>> PathManager::APIPathsList() {
  auto reply = std::make_shared<Reply<std::vector<std::shared_ptr<Path>>>>();
  if (auto listed = ListedPaths()) {
    // Completing a local reply lets both branches share the code below.
    reply->Set(std::move(*listed));
  } else {
    if (!Post(APIPathsListEv{reply})) co_return common::Fail(common::ErrTerminated);
    co_await reply->done.Wait();
    if (!reply->result) co_return common::Fail(std::move(reply->result.error()));
  }
  // A path whose task has nothing to serve answers from its listing, with
  // no trip to its task; the others are asked first and their answers
  // collected after: they answer side by side, and the caller waits about
  // once instead of once per path.
  defs::APIPathList list;
  list.Items.reserve(reply->result->size());
  std::vector<std::shared_ptr<Reply<defs::APIPath>>> asked;
  for (const auto& p : *reply->result) {
    if (auto listed = p->APIPathsListed()) {
      list.Items.push_back(std::move(*listed));
    } else {
      asked.push_back(p->APIPathsGetAsk());
    }
  }
  for (const auto& item : asked) {
    if (!item) continue;  // a path that ended meanwhile is left out
    co_await item->done.Wait();
    // A path that ended after being asked has no result and is left out as well.
    if (item->result) list.Items.push_back(std::move(*item->result));
  }
  // Needed because immediate answers were added first and the collected ones after them, which
  // breaks the name order of the table.
  std::sort(list.Items.begin(), list.Items.end(),
            [](const defs::APIPath& a, const defs::APIPath& b) { return a.Name < b.Name; });
  co_return list;
}

// ---- the task ----

common::Task<void> PathManager::Run() {
  while (true) {
    // The listing is refreshed when the task has caught up, just before it waits. An event counted
    // between this check and the store does no harm: the listing carries the older count and is
    // taken as stale. The lock ends with this block, so it is not held while waiting for the next
    // event.
    if (posted_.load() == served_) {
      Listing l{.served = served_, .paths = {}};
      l.paths.reserve(paths_.size());
      for (const auto& [name, p] : paths_) l.paths.push_back(p);
      std::lock_guard lock(listing_mutex_);
      listing_ = std::move(l);
    }
    auto ev = co_await events_.Pop();
    if (!ev || std::holds_alternative<StopEv>(*ev)) break;
    auto handle = [this](auto& e) { return Handle(e); };
    co_await std::visit(handle, *ev);
    ++served_;
  }
  {
    std::lock_guard lock(listing_mutex_);
    // A stop event is counted but not added to served_, so the listing is already stale by then;
    // the reset also drops its references to the paths.
    listing_.reset();
  }
  // Requesters still queued are woken without a result, or they would wait forever. Events without
  // a reply, such as reloads and path notices, are dropped.
  for (auto& e : events_.Close()) {
    std::visit(
        [](auto& ev) {
          if constexpr (requires { ev.reply; }) {
            if (ev.reply != nullptr) ev.reply->done.Set();
          }
          if constexpr (requires { ev.conf_reply; }) {
            if (ev.conf_reply != nullptr) ev.conf_reply->done.Set();
          }
        },
        e);
  }
  // ClosePath erases from paths_, so the loop works on a copy.
  std::vector<std::shared_ptr<Path>> all;
  for (auto& [name, p] : paths_) all.push_back(p);
  for (auto& p : all) co_await ClosePath(p);
  done_.Set();
}

// Run leaves its loop before dispatching a stop event; this overload exists so that std::visit
// covers every alternative.
common::Task<void> PathManager::Handle(StopEv&) { co_return; }

common::Task<auth::Result> PathManager::DoAuthenticate(const conf::Path& pc, const defs::PathAccessRequest& access) {
  const auth::Request req = access.ToAuthRequest();
  // Starts as a success without a user name, which is what a requester gets when no Authenticate
  // function is set.
  auth::Result user = std::string();
  if (Authenticate) user = co_await Authenticate(req);
  if (!user) co_return user;
  // The publish key comes on top of the general check and applies even without an Authenticate
  // function. Readers are not asked for it.
  if (access.Publish && !pc.PublishKey.empty()) {
    if (auto err = auth::CheckPublishKey(pc.PublishKey, req)) co_return auth::Result(tl::unexpected(*err));
  }
  co_return user;
}

// Serves a lookup, describe, read or publish request: find the settings, authenticate, then find
// or create the path. A FindPathConf request carries conf_reply and the other kinds carry reply,
// so the two helpers below complete whichever is set. Each way out must complete it, since the
// requester is waiting.
common::Task<void> PathManager::Handle(RequestEv& e) {
  auto fail = [&](common::Error err) {
    if (e.reply != nullptr) e.reply->Set(common::Fail(err));
    if (e.conf_reply != nullptr) e.conf_reply->Set(common::Fail(err));
  };
  auto refuse = [&](auth::Error err) {
    if (e.reply != nullptr) {
      // The error is stored before the signal is set, because the requester reads it as soon as it
      // wakes.
      e.reply->auth = std::move(err);
      e.reply->done.Set();
    } else if (e.conf_reply != nullptr) {
      e.conf_reply->auth = std::move(err);
      e.conf_reply->done.Set();
    }
  };

  auto found = conf::FindPathConf(*confs_, e.access.Name);
  if (!found) {
    fail(found.error());
    co_return;
  }
  auto pc = Entry(found->PathConf);

  if (e.kind == Kind::FindPathConf) {
    // Always authenticated: the caller wants the settings it may use.
    auto user = co_await DoAuthenticate(*pc, e.access);
    if (!user) {
      refuse(user.error());
      co_return;
    }
    e.conf_reply->Set(defs::PathFindPathConfRes{.Conf = pc, .User = *user});
    co_return;
  }

  // The comparison is by value, so a reload that left this entry's settings equal does not turn
  // the publisher away.
  if (e.kind == Kind::AddPublisher && e.conf_to_compare != nullptr && !(*e.conf_to_compare == *pc)) {
    fail(common::Error("configuration has changed"));
    co_return;
  }

  std::string user;
  if (!e.access.SkipAuth) {
    auto u = co_await DoAuthenticate(*pc, e.access);
    if (!u) {
      refuse(u.error());
      co_return;
    }
    user = *u;
  }

  // Reached after authentication, so a refused requester does not cause a path to be created. The
  // matches of the expression are used for a new path; an existing one keeps its own.
  std::shared_ptr<Path> p;
  if (auto it = paths_.find(e.access.Name); it != paths_.end()) {
    p = it->second;
  } else {
    p = CreatePath(pc, e.access.Name, found->Matches);
  }
  // Raised before the reply goes out, so that an idle notice already in the queue finds the count
  // above zero and leaves the path open while the requester is on its way.
  ++p->PendingRequests;
  e.reply->Set(Handed{p, std::move(user)});
}

common::Task<void> PathManager::Handle(PathEv& e) {
  auto it = paths_.find(e.path->PathName);
  // A notice may come from a path that has since been replaced under the same name. If a reload
  // closed "cam" and created a new "cam", a RemovePath still queued from the old one would
  // otherwise erase the new one; comparing the pointers makes it a no-op.
  const bool current = it != paths_.end() && it->second == e.path;
  switch (e.op) {
    case PathOp::SetPathReady:
      if (current) {
        e.path->Ready = true;
        if (hls_server_ != nullptr) hls_server_->PathReady(e.path);
      }
      break;
    case PathOp::SetPathNotReady:
      if (current) {
        e.path->Ready = false;
        if (hls_server_ != nullptr) hls_server_->PathNotReady(e.path);
      }
      break;
    case PathOp::RemovePath:
      if (current) paths_.erase(it);
      break;
    case PathOp::ClosePathIfIdle:
      // A requester on its way to the path keeps it.
      if (current && e.path->PendingRequests.load() == 0) co_await ClosePath(e.path);
      break;
  }
}

common::Task<void> PathManager::Handle(SetHLSServerEv& e) {
  // Registering and collecting the ready paths happen in one event. A path whose ready notice was
  // served earlier is in the returned list, and one served later is reported through PathReady, so
  // none falls between the two.
  hls_server_ = e.s;
  std::vector<std::shared_ptr<defs::Path>> ready;
  for (auto& [name, p] : paths_) {
    if (p->Ready) ready.push_back(p);
  }
  e.reply->Set(std::move(ready));
  co_return;
}

common::Task<void> PathManager::Handle(APIPathsListEv& e) {
  std::vector<std::shared_ptr<Path>> all;
  for (auto& [name, p] : paths_) all.push_back(p);
  e.reply->Set(std::move(all));
  co_return;
}

common::Task<void> PathManager::Handle(FindPathEv& e) {
  auto it = paths_.find(e.name);
  // A lookup does not create a path, even when an entry would match the name.
  if (it == paths_.end()) {
    e.reply->Set(common::Fail(conf::ErrPathNotFound));
  } else {
    e.reply->Set(it->second);
  }
  co_return;
}

// Works in three steps: compare the old and new entries, decide for each live path, then swap the
// map and act. Decisions are collected first because closing a path changes paths_, which the loop
// below iterates over.
common::Task<void> PathManager::Handle(ReloadEv& e) {
  auto next = std::make_shared<const conf::PathMap>(std::move(e.confs));
  const conf::PathMap& prev = *confs_;

  std::set<std::string> to_update;
  std::set<std::string> to_recreate;
  for (const auto& [name, pc] : prev) {
    auto it = next->find(name);
    // Unchanged entries end up in neither set, so their paths are left alone. Removed entries are
    // skipped too; their paths are settled below, where each live name is looked up in the new
    // map.
    if (it == next->end() || it->second == pc) continue;
    (PathConfCanBeUpdated(pc, it->second) ? to_update : to_recreate).insert(name);
  }

  std::vector<std::shared_ptr<Path>> to_close;
  std::vector<std::pair<std::shared_ptr<Path>, std::shared_ptr<const conf::Path>>> updates;
  for (auto& [name, p] : paths_) {
    auto found = conf::FindPathConf(*next, name);
    if (!found) {
      to_close.push_back(p);
      continue;
    }
    // Tied to the new map by hand, since Entry() would pair this pointer with the old map, still
    // held in confs_.
    std::shared_ptr<const conf::Path> nc(next, found->PathConf);
    if (nc->Name == p->ConfName) {
      if (to_recreate.contains(p->ConfName)) {
        to_close.push_back(p);
      } else if (to_update.contains(p->ConfName)) {
        updates.emplace_back(p, nc);
      }
      continue;
    }
    // Another entry serves the name now.
    auto old = prev.find(p->ConfName);
    // For example, a path "cam1" served by an expression may now have an exact entry of its own.
    // If the two entries differ just in settings that can change live, the path is kept and moved
    // to the new entry; otherwise it is closed.
    if (old != prev.end() && PathConfCanBeUpdated(old->second, *nc)) {
      p->ConfName = nc->Name;
      updates.emplace_back(p, nc);
    } else {
      to_close.push_back(p);
    }
  }

  // The old map may be freed here if no path holds it, so prev must not be used from this point
  // on. The swap also has to come before CreatePath below, because Entry() ties its pointers to
  // confs_.
  confs_ = next;
  for (auto& p : to_close) co_await ClosePath(p);
  // From short tasks of their own, so that a busy path does not hold the
  // manager up.
  for (auto& [p, nc] : updates) {
    auto send = [p = p, nc = nc]() -> common::Task<> { co_await p->ReloadConf(nc); };
    actor_->Spawn(std::move(send));
  }
  // Covers both newly added exact entries and those whose path was just closed for re-creation, as
  // their names are now absent from paths_. A closed path that was served by an expression comes
  // back with the next request for it.
  for (const auto& [name, pc] : *confs_) {
    if (!pc.Regexp.Present() && !paths_.contains(name)) CreatePath(Entry(&pc), name, {});
  }
}

std::shared_ptr<Path> PathManager::CreatePath(std::shared_ptr<const conf::Path> pc, std::string name,
                                              std::vector<std::string> matches) {
  auto p = std::make_shared<Path>();
  p->LogLevel = LogLevel;
  p->DumpPackets = DumpPackets;
  p->RTSPAddress = RTSPAddress;
  p->ReadTimeout = ReadTimeout;
  p->WriteTimeout = WriteTimeout;
  p->WriteQueueSize = WriteQueueSize;
  p->UDPReadBufferSize = UDPReadBufferSize;
  p->UDPMaxPayloadSize = UDPMaxPayloadSize;
  p->RTPMaxPayloadSize = RTPMaxPayloadSize;
  p->SupportsIPv6 = SupportsIPv6;
  p->Conf = std::move(pc);
  p->PathName = name;
  p->Matches = std::move(matches);
  p->Parent = this;
  p->Runtime = Runtime;
  p->Clock = Clock;
  p->Hooks = Hooks;
  p->NewRecorder = NewRecorder;
  p->StaticSourceFactories = StaticSourceFactories;
  p->ForwardDestFactories = ForwardDestFactories;
  // Events the path posts while starting are queued and served after the current step, by which
  // time the path is in paths_. Its ready notice is therefore recognized as coming from the
  // current path.
  p->Initialize();
  paths_[name] = p;
  return p;
}

// Takes the pointer by value so that the path outlives its removal from the table. The manager
// serves no other event while it waits here, so a closing path must not wait for an answer from
// the manager.
common::Task<void> PathManager::ClosePath(std::shared_ptr<Path> p) {
  // The entry is erased only if it still holds this very path, which protects a successor of the
  // same name.
  if (auto it = paths_.find(p->PathName); it != paths_.end() && it->second == p) paths_.erase(it);
  p->Close();
  co_await p->Wait();
}

}  // namespace velm::core
