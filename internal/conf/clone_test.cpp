// Copies of every configuration record kind are independent of their
// source, field by field, and equality sees every field.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/conf/conf.hpp"
#include "internal/conf/conf_codec.hpp"
#include "internal/conf/path_name.hpp"

namespace velm::conf {
namespace {

template <typename T>
void Change(T& v);

// Walks the keyed fields of a record, changing every one or the one at an
// index. One walker type serves every walk, so that each record's field walk
// is compiled once.
struct Walker {
  bool all = false;          // change every field
  size_t target = SIZE_MAX;  // else the field at this index
  size_t index = 0;          // fields seen
  std::string_view key;      // the key of the field changed last

  template <typename F>
  common::Status operator()(const fields::Info& info, F& field) {
    if (all || index == target) {
      key = info.key;
      Change(field);
    }
    ++index;
    return common::Ok();
  }
};

// Makes a value differ from what it was: an absent optional becomes present,
// an empty list or table gets an element, a present one has its first
// element changed (so that a shared element would show), a record has every
// keyed field changed.
template <typename T>
void Change(T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = !v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    v += "x";
  } else if constexpr (std::is_arithmetic_v<T>) {
    v = static_cast<T>(v + 1);
  } else if constexpr (std::is_same_v<T, Duration>) {
    v = Duration(v.Nanoseconds() + std::chrono::seconds(1));
  } else if constexpr (std::is_same_v<T, StringSize>) {
    v = StringSize(uint64_t{v} + 1);
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    v += std::chrono::seconds(1);
  } else if constexpr (std::is_same_v<T, RTSPTransport>) {
    v.Protocol = v.Protocol ? std::nullopt : std::optional<conf::RTSPProtocol>(conf::RTSPProtocolTCP);
  } else if constexpr (std::is_same_v<T, RTSPTransports>) {
    if (!v.erase(conf::RTSPProtocolTCP)) v.insert(conf::RTSPProtocolTCP);
  } else if constexpr (std::is_same_v<T, IPNetwork>) {
    const IPNetwork a = MustParseCIDR("10.0.0.0/8");
    v = v == a ? MustParseCIDR("10.0.0.1/32") : a;
  } else if constexpr (std::is_same_v<T, OptionalPath>) {
    Change(v.Values);
  } else if constexpr (requires { v.Value; }) {  // the text and word types
    if constexpr (std::is_same_v<decltype(v.Value), std::string>) {
      v.Value += "x";
    } else {
      v.Value += 1;
    }
  } else if constexpr (fields::IsOptional<T>) {
    if (v) {
      Change(*v);
    } else {
      v.emplace();
    }
  } else if constexpr (fields::IsMap<T>) {
    if (v.empty()) {
      v.try_emplace("x");
    } else {
      Change(v.begin()->second);
    }
  } else if constexpr (fields::Record<T>) {
    Walker every;
    every.all = true;
    (void)T::VisitFields(v, every);
  } else {
    // Lists, and the list types built on std::vector.
    if (v.empty()) {
      v.emplace_back();
    } else {
      Change(v.front());
    }
  }
}

template <typename T>
T CopyOf(const T& v) {
  if constexpr (requires { v.Clone(); }) {
    return v.Clone();
  } else {
    return v;
  }
}

template <typename T>
size_t FieldCount() {
  T probe{};
  Walker count;
  (void)T::VisitFields(probe, count);
  return count.index;
}

// The written form, for the records that have one (the hosted session is
// never written).
template <typename T>
std::string Written(const T& v) {
  if constexpr (std::is_same_v<T, VELMSession>) {
    return {};
  } else {
    return jsonwrapper::Marshal(v);
  }
}

// Changes each keyed field of a copy in turn: the source must stay as it was
// (also in its written form), and the copy must differ from it.
template <typename T>
void ExpectCopiesIndependent(const T& source, const char* kind) {
  const T saved = source;
  const std::string written = Written(source);
  const size_t n = FieldCount<T>();
  ASSERT_GT(n, 0u) << kind;
  for (size_t target = 0; target < n; ++target) {
    T copy = CopyOf(source);
    ASSERT_TRUE(copy == source) << kind;
    Walker one;
    one.target = target;
    (void)T::VisitFields(copy, one);
    const std::string_view key = one.key;
    EXPECT_FALSE(copy == source) << kind << "." << key << ": equality does not see the field";
    ASSERT_TRUE(source == saved) << kind << "." << key << ": changing the copy changed the source";
  }
  EXPECT_EQ(Written(source), written) << kind;
}

// Twice: from the value given, and from that value with every field changed
// once (optionals present, lists and tables not empty), where a change goes
// into an existing element.
template <typename T>
void ExpectCopiesIndependentBothWays(const T& start, const char* kind) {
  ExpectCopiesIndependent(start, kind);
  T filled = start;
  Change(filled);
  ExpectCopiesIndependent(filled, kind);
}

TEST(Clone, EveryRecordKind) {
  ExpectCopiesIndependentBothWays(Conf::WithDefaults(), "Conf");
  ExpectCopiesIndependentBothWays(Path::WithDefaults(), "Path");
  ExpectCopiesIndependentBothWays(OptionalPathValues{}, "OptionalPath");
  ExpectCopiesIndependentBothWays(Conf::WithDefaults().Global().Values, "Global");
  ExpectCopiesIndependentBothWays(OptionalGlobalValues{}, "OptionalGlobal");
  ExpectCopiesIndependentBothWays(ForwardDest::WithDefaults(), "ForwardDest");
  ExpectCopiesIndependentBothWays(DefaultAuthInternalUsers()[1], "AuthInternalUser");
  ExpectCopiesIndependentBothWays(AuthInternalUserPermission{"api", ""}, "AuthInternalUserPermission");
  ExpectCopiesIndependentBothWays(WebRTCICEServer::WithDefaults(), "WebRTCICEServer");
  ExpectCopiesIndependentBothWays(AlwaysAvailableTrack::WithDefaults(), "AlwaysAvailableTrack");
  ExpectCopiesIndependentBothWays(AppearanceTheme::WithDefaults(), "AppearanceTheme");
  ExpectCopiesIndependentBothWays(VELMSession::WithDefaults(), "VELMSession");
}

TEST(Clone, FieldsWithoutKey) {
  Conf c = Conf::WithDefaults();
  c.VELM.emplace();
  c.VELM->Org = "org-a";
  Path p = Path::WithDefaults();
  p.Name = "cam1";
  p.NDIMachine = "m1";
  p.Forward.push_back(ForwardDest{"rtmp://a/b", "", "quic", ""});
  c.Paths["cam1"] = p;

  const Conf saved = c;
  Conf clone = c.Clone();
  ASSERT_EQ(clone, c);
  clone.VELM->Org = "org-b";
  clone.Paths["cam1"].Forward[0].Dest = "rtmp://c/d";
  clone.Paths["cam1"].RPICameraSecondaryWidth = 640;
  clone.Paths["cam2"] = p;
  EXPECT_EQ(c, saved);
  EXPECT_EQ(c.Paths.at("cam1").Forward[0].Dest, "rtmp://a/b");

  // Equality sees each keyless field.
  Conf other = c.Clone();
  other.VELM.reset();
  EXPECT_NE(other, c);
  other = c.Clone();
  other.Paths["cam1"].ClusterReadFrom = "node2";
  EXPECT_NE(other, c);
  other = c.Clone();
  other.Paths["cam1"].RPICameraPrimaryName = "cam0";
  EXPECT_NE(other, c);
}

TEST(Clone, AbsentPathEntriesStayAbsent) {
  Conf c = Conf::WithDefaults();
  ASSERT_FALSE(c.OptionalPaths);
  EXPECT_FALSE(c.Clone().OptionalPaths);
  c.OptionalPaths.emplace();
  ASSERT_TRUE(c.Clone().OptionalPaths);
  EXPECT_TRUE(c.Clone().OptionalPaths->empty());
}

TEST(Clone, CompiledExpressionsAreSharedAndComparedByText) {
  auto re = PathRegexp::Compile("^cam(\\d+)$");
  ASSERT_TRUE(re);
  Conf c = Conf::WithDefaults();
  Path p = c.PathDefaults.Clone();
  p.Name = "~^cam(\\d+)$";
  p.Regexp = *re;
  c.Paths[p.Name] = p;

  // The clone finds the same settings for the same names.
  const Conf clone = c.Clone();
  auto found = FindPathConf(clone.Paths, "cam7");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->PathConf, &clone.Paths.at(p.Name));
  EXPECT_EQ(found->Matches, (std::vector<std::string>{"cam7", "7"}));
  EXPECT_EQ(*found->PathConf, *FindPathConf(c.Paths, "cam7")->PathConf);

  // Equal by text, whether compiled once or twice; absent equals absent.
  Path again = p;
  again.Regexp = *PathRegexp::Compile("^cam(\\d+)$");
  EXPECT_EQ(again, p);
  again.Regexp = *PathRegexp::Compile("^cam(\\d*)$");
  EXPECT_NE(again, p);
  again.Regexp = PathRegexp();
  EXPECT_NE(again, p);
  EXPECT_EQ(Path::WithDefaults(), Path::WithDefaults());
}

}  // namespace
}  // namespace velm::conf
