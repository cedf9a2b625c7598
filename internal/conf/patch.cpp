// The change operations of `Conf`, and the reading back of redacted secrets.
#include <deque>
#include <map>
#include <type_traits>
#include <utility>

#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/golive.hpp"
#include "internal/conf/redact.hpp"

namespace velm::conf {
namespace {

// The text of a setting that can hold a secret; nullptr for other types and
// for an absent deprecated value.
template <typename T>
const std::string* TextOf(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return &v;
  } else if constexpr (std::is_same_v<T, Credential>) {
    return &v.Value;
  } else if constexpr (fields::IsOptional<T>) {
    return v ? TextOf(*v) : nullptr;
  } else {
    return nullptr;
  }
}

common::Error CannotKeep(std::string_view key) {
  return common::Error(common::Sprintf(
      "cannot keep the redacted secret of '%s': the rest of its value was changed, give the secret again", key));
}

// Whether a given value stands for the stored one: the mark for a whole
// secret, the redacted form of the stored URL for a URL. A URL that carries
// the mark but differs elsewhere cannot be completed and fails.
common::Result<bool> KeepsStored(SecretKind kind, std::string_view key, const std::string& given,
                                 const std::string* stored) {
  if (kind == SecretKind::Whole) return given == kRedacted;
  if (kind != SecretKind::URL || !HasRedactionMark(given)) return false;
  if (given == RedactURL(stored != nullptr ? *stored : std::string())) return true;
  return common::Fail(CannotKeep(key));
}

// A global setting of the patch: a value that stands for the stored secret
// is dropped from the patch, so the stored value stays.
template <typename P, typename S>
common::Status RestoreGlobalField(std::string_view key, std::optional<P>& given, const S& stored) {
  const SecretKind kind = GlobalSecretKind(key);
  if (kind == SecretKind::None || !given) return common::Ok();
  const std::string* text = TextOf(*given);
  if (text == nullptr) return common::Ok();
  auto keep = KeepsStored(kind, key, *text, TextOf(stored));
  if (!keep) return common::Fail(keep.error());
  if (*keep) given.reset();
  return common::Ok();
}

// The n-th element of the patch that has a key takes the n-th stored element
// with the same key: queues of stored elements by key.
template <typename T, typename KeyFn>
std::map<std::string, std::deque<const T*>> QueuesBy(const std::vector<T>& stored, KeyFn key) {
  std::map<std::string, std::deque<const T*>> queues;
  for (const T& s : stored) queues[key(s)].push_back(&s);
  return queues;
}

template <typename T>
const T* Take(std::map<std::string, std::deque<const T*>>& queues, const std::string& key) {
  const auto it = queues.find(key);
  if (it == queues.end() || it->second.empty()) return nullptr;
  const T* front = it->second.front();
  it->second.pop_front();
  return front;
}

common::Status RestoreUsers(std::vector<AuthInternalUser>& given, const std::vector<AuthInternalUser>& stored) {
  auto queues = QueuesBy(stored, [](const AuthInternalUser& u) { return u.User.Value; });
  for (AuthInternalUser& u : given) {
    const AuthInternalUser* match = Take(queues, u.User.Value);
    if (u.Pass == kRedacted) {
      if (match == nullptr) {
        return common::Fail(common::Sprintf("cannot keep redacted password for user %q: user not found", u.User.Value));
      }
      u.Pass = match->Pass;
    }
  }
  return common::Ok();
}

common::Status RestoreICEServers(std::vector<WebRTCICEServer>& given, const std::vector<WebRTCICEServer>& stored) {
  auto queues = QueuesBy(stored, [](const WebRTCICEServer& s) { return s.URL + "\n" + s.Username; });
  for (WebRTCICEServer& s : given) {
    const WebRTCICEServer* match = Take(queues, s.URL + "\n" + s.Username);
    if (s.Password == kRedacted) {
      if (match == nullptr) {
        return common::Fail(common::Sprintf("cannot keep redacted password for ICE server %q: server not found", s.URL));
      }
      s.Password = match->Password;
    }
  }
  return common::Ok();
}

common::Status RestoreLegacyICEServers(std::vector<std::string>& given, const std::vector<std::string>& stored) {
  auto queues = QueuesBy(stored, [](const std::string& s) { return RedactLegacyICEServer(s); });
  for (std::string& s : given) {
    const std::string* match = Take(queues, s);
    if (HasRedactionMark(s)) {
      if (match == nullptr) {
        return common::Fail(common::Sprintf("cannot keep redacted password for ICE server %q: server not found", s));
      }
      s = *match;
    }
  }
  return common::Ok();
}

// A forward list of a path patch. The Go Live program destination is added
// by validation and shown redacted: sent back, it is dropped, never stored.
// A destination with a redacted URL or bearer token takes them from the n-th
// stored destination that looks the same once redacted.
common::Status RestoreForward(Forward& given, const Forward& stored, const Conf& c) {
  const std::string golive = GoLiveDest(c, "live/program", kRedacted);
  const std::string golive4k = GoLiveDest(c, "live/program4k", kRedacted);
  std::erase_if(given, [&](const ForwardDest& d) { return d.Dest == golive || d.Dest == golive4k; });

  auto queues = QueuesBy(stored, [](const ForwardDest& d) { return RedactURL(d.Dest); });
  for (ForwardDest& d : given) {
    const ForwardDest* match = Take(queues, d.Dest);
    const bool dest_marked = HasRedactionMark(d.Dest);
    const bool token_marked = d.WHIPBearerToken == kRedacted;
    if (!dest_marked && !token_marked) continue;
    if (match == nullptr) {
      return common::Fail(
          common::Sprintf("cannot keep redacted secrets of forward destination %q: destination not found", d.Dest));
    }
    if (dest_marked) d.Dest = match->Dest;
    if (token_marked) d.WHIPBearerToken = match->WHIPBearerToken;
  }
  return common::Ok();
}

// One setting of a path patch. The stored value is the entry's when it sets
// the key, else the inherited one; a value that stands for it becomes the
// entry's own value again (absent when the entry did not set the key, so the
// entry keeps inheriting).
template <typename N, typename D>
common::Status RestorePathField(std::string_view key, N& given, const N* entry, const D& inherited, bool edge) {
  const SecretKind kind = PathSecretKind(key);
  if (kind == SecretKind::None || !given) return common::Ok();
  const std::string* text = TextOf(*given);
  if (text == nullptr) return common::Ok();
  const bool entry_sets = entry != nullptr && entry->has_value();
  const std::string* stored = entry_sets ? TextOf(**entry) : TextOf(inherited);

  bool keep = false;
  if (key == "source" && edge && HasRedactionMark(*text)) {
    keep = true;  // the edge source, rebuilt by validation
  } else {
    auto r = KeepsStored(kind, key, *text, stored);
    if (!r) return common::Fail(r.error());
    keep = *r;
  }
  if (keep) given = entry_sets ? *entry : N();
  return common::Ok();
}

#define VELM_RESTORE_PATH_FIELD(Name, Key, Type, Default)                                                 \
  if (auto st_ = RestorePathField(Key, patch.Name, entry != nullptr ? &entry->Name : nullptr, inherited.Name, \
                                  edge);                                                                  \
      !st_) {                                                                                             \
    return st_;                                                                                           \
  }

// Reads the redacted secrets of a path patch back: `entry` is the stored
// entry that the patch changes or replaces (nullptr for none), `inherited`
// the record that gives the keys the entry does not set.
common::Status RestorePath(OptionalPathValues& patch, const OptionalPathValues* entry, const Path& inherited,
                           const Conf& c) {
  const bool edge = patch.Edge ? *patch.Edge : (entry != nullptr && entry->Edge ? *entry->Edge : inherited.Edge);
  VELM_PATH_FIELDS(VELM_RESTORE_PATH_FIELD, VELM_FIELD_NONE, VELM_FIELD_NONE)
  if (patch.Forward) {
    const Forward& stored = entry != nullptr && entry->Forward ? *entry->Forward : inherited.Forward;
    if (auto st = RestoreForward(*patch.Forward, stored, c); !st) return st;
  }
  return common::Ok();
}

#undef VELM_RESTORE_PATH_FIELD

#define VELM_RESTORE_GLOBAL_FIELD(Name, Key, Type, Default)                    \
  if (auto st_ = RestoreGlobalField(Key, patch.Name, stored.Name); !st_) { \
    return st_;                                                            \
  }

common::Status RestoreGlobal(OptionalGlobalValues& patch, const Conf& stored) {
  if (patch.AuthInternalUsers) {
    if (auto st = RestoreUsers(*patch.AuthInternalUsers, stored.AuthInternalUsers); !st) return st;
  }
  if (patch.WebRTCICEServers2) {
    if (auto st = RestoreICEServers(*patch.WebRTCICEServers2, stored.WebRTCICEServers2); !st) return st;
  }
  if (patch.WebRTCICEServers) {
    static const std::vector<std::string> kNone;
    const auto& old = stored.WebRTCICEServers ? *stored.WebRTCICEServers : kNone;
    if (auto st = RestoreLegacyICEServers(*patch.WebRTCICEServers, old); !st) return st;
  }
  VELM_CONF_FIELDS(VELM_RESTORE_GLOBAL_FIELD, VELM_FIELD_NONE, VELM_FIELD_NONE)
  return common::Ok();
}

#undef VELM_RESTORE_GLOBAL_FIELD

}  // namespace

common::Status Conf::PatchGlobal(const OptionalGlobal& patch) {
  OptionalGlobalValues values = patch.Values;
  if (auto st = RestoreGlobal(values, *this); !st) return st;
  CopyConfFields(*this, values);
  return common::Ok();
}

common::Status Conf::PatchPathDefaults(const OptionalPath& patch) {
  OptionalPathValues values = patch.Values;
  if (auto st = RestorePath(values, nullptr, PathDefaults, *this); !st) return st;
  CopyPathFields(PathDefaults, values);
  return common::Ok();
}

common::Status Conf::AddPath(std::string_view name, const OptionalPath& entry) {
  if (OptionalPaths && OptionalPaths->contains(std::string(name))) return common::Fail("path already exists");
  OptionalPath stored{entry.Values};
  if (auto st = RestorePath(stored.Values, nullptr, PathDefaults, *this); !st) return st;
  if (!OptionalPaths) OptionalPaths.emplace();
  OptionalPaths->emplace(std::string(name), std::move(stored));
  return common::Ok();
}

common::Status Conf::PatchPath(std::string_view name, const OptionalPath& patch) {
  if (!OptionalPaths) return common::Fail(ErrPathNotFound);
  const auto it = OptionalPaths->find(std::string(name));
  if (it == OptionalPaths->end()) return common::Fail(ErrPathNotFound);
  OptionalPathValues values = patch.Values;
  if (auto st = RestorePath(values, &it->second.Values, PathDefaults, *this); !st) return st;
  CopyPathFields(it->second.Values, values);
  return common::Ok();
}

common::Status Conf::ReplacePath(std::string_view name, const OptionalPath& entry) {
  if (!OptionalPaths) OptionalPaths.emplace();
  OptionalPath stored{entry.Values};
  const auto it = OptionalPaths->find(std::string(name));
  const OptionalPathValues* old = it != OptionalPaths->end() ? &it->second.Values : nullptr;
  if (auto st = RestorePath(stored.Values, old, PathDefaults, *this); !st) return st;
  (*OptionalPaths)[std::string(name)] = std::move(stored);
  return common::Ok();
}

common::Status Conf::RemovePath(std::string_view name) {
  if (!OptionalPaths || OptionalPaths->erase(std::string(name)) == 0) return common::Fail(ErrPathNotFound);
  return common::Ok();
}

}  // namespace velm::conf
