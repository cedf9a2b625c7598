/*
 * Parses Set-Cookie values into entries and builds from them the cookie text for a request to a
 * given URL. SetCookies works on its input without the lock and hands the accepted cookies one by
 * one to Set, which replaces, deletes and evicts under mutex_; Cookies takes the same lock, drops
 * expired entries, filters and sorts. As the lock is taken anew for each cookie, a concurrent
 * reader may see only part of one response's cookies. Expiry is judged by the time passed in, so
 * one call uses a single instant throughout.
 */
#include "internal/httpclient/cookie_jar.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace velm::httpclient {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, independent of the locale; host names and attribute names are
// compared in this form.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsIP(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// RFC 6265 section 5.1.3.
bool DomainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.' &&
         !IsIP(host);
}

// RFC 6265 section 5.1.4: the directory of the request path.
std::string DefaultPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return "/";
  const size_t slash = path.rfind('/');
  if (slash == 0) return "/";
  // "/a/b" gives "/a", without the slash at the end; "/login" has already given "/".
  return path.substr(0, slash);
}

// The cookie path must not be empty, because back() is called on it; SetCookies stores only paths
// that begin with "/".
bool PathMatch(const std::string& request_path, const std::string& cookie_path) {
  const std::string p = request_path.empty() ? "/" : request_path;
  if (p == cookie_path) return true;
  if (!p.starts_with(cookie_path)) return false;
  // The prefix must end at a segment border: "/private" covers "/private/x" but not "/privateer".
  // The index is in range, since an equal path has returned above and p is therefore longer.
  return cookie_path.back() == '/' || p[cookie_path.size()] == '/';
}

// "Expires" in the form of RFC 1123 dates ("Wed, 09 Jun 2021 10:18:14 GMT"),
// also with dashes between the date's fields (RFC 850).
std::optional<std::chrono::system_clock::time_point> ParseExpires(std::string_view v) {
  std::string text(v);
  for (char& c : text) {
    if (c == '-') c = ' ';
  }
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  if (tm.tm_year < 70) tm.tm_year += 100;  // two-digit years
  // timegm reads the fields as UTC; mktime would shift the expiry by the local time zone.
  const time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

void CookieJar::SetCookies(const common::URL& u, const std::vector<std::string>& set_cookie_values,
                           std::chrono::system_clock::time_point now) {
  const std::string host = Lower(u.Hostname());
  if (host.empty()) return;
  for (const std::string& line : set_cookie_values) {
    std::string_view rest = line;
    const size_t semi = rest.find(';');
    const std::string_view pair = Trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    Entry e;
    e.Name = std::string(Trim(pair.substr(0, eq)));
    e.Value = std::string(Trim(pair.substr(eq + 1)));
    // Quotes are removed before the size check, so they do not count towards the limit.
    if (e.Value.size() >= 2 && e.Value.front() == '"' && e.Value.back() == '"') {
      e.Value = e.Value.substr(1, e.Value.size() - 2);
    }
    if (e.Name.empty() || e.Name.size() + e.Value.size() > MaxCookieSize) continue;
    std::optional<int64_t> max_age;
    std::optional<std::chrono::system_clock::time_point> expires;
    std::string domain;
    std::string path;
    // Attributes may come in any order, so they are only collected here and judged after the loop.
    // Unknown ones such as HttpOnly are ignored; a repeated Domain or Path takes its last value.
    while (!rest.empty()) {
      const size_t next = rest.find(';');
      const std::string_view attr = Trim(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
      const size_t aeq = attr.find('=');
      const std::string key = Lower(Trim(attr.substr(0, aeq)));
      const std::string_view val = aeq == std::string_view::npos ? std::string_view() : Trim(attr.substr(aeq + 1));
      if (key == "secure") {
        e.Secure = true;
      } else if (key == "domain") {
        domain = Lower(val);
        while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
      } else if (key == "path") {
        path = std::string(val);
      } else if (key == "max-age") {
        int64_t n = 0;
        const auto [end, err] = std::from_chars(val.data(), val.data() + val.size(), n);
        // The whole value must be a number that fits: "10x" or an overflowing value leaves max_age
        // as it was.
        if (err == std::errc() && end == val.data() + val.size()) max_age = n;
      } else if (key == "expires") {
        expires = ParseExpires(val);
      }
    }
    if (!domain.empty()) {
      // A domain cookie: the host must lie in the domain, and the domain
      // must not be a bare top-level name.
      if (!DomainMatch(host, domain) || domain.find('.') == std::string::npos) {
        if (domain != host) continue;
      }
      e.Domain = domain;
      e.HostOnly = domain == host;
    } else {
      e.Domain = host;
    }
    e.Path = !path.empty() && path[0] == '/' ? path : DefaultPath(u.Path);
    // Max-Age wins over Expires, whichever came first in the line. With neither, the entry is not
    // persistent and never expires by time.
    if (max_age) {
      e.Persistent = true;
      // Zero or less becomes the earliest time, which Set takes as a deletion. The cap of 2^32
      // seconds (about 136 years) keeps the sum from overflowing: on a nanosecond clock it is
      // about 4.3e18 ticks, which added to today's 1.7e18 stays below 9.2e18.
      e.Expires = *max_age <= 0 ? std::chrono::system_clock::time_point::min()
                                : now + std::chrono::seconds(std::min<int64_t>(*max_age, int64_t{1} << 32));
    } else if (expires) {
      e.Persistent = true;
      e.Expires = *expires;
    }
    Set(std::move(e), now);
  }
}

void CookieJar::Set(Entry e, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A cookie replaces the one of the same name, domain and path.
  std::erase_if(entries_, [&](const Entry& o) {
    return (o.Name == e.Name && o.Domain == e.Domain && o.Path == e.Path) || (o.Persistent && o.Expires <= now);
  });
  // Must come after the erase above, which has already removed the old cookie; returning earlier
  // would leave it in place.
  if (e.Persistent && e.Expires <= now) return;  // a deletion
  e.Creation = next_creation_++;
  // Copied because e is moved from on the next line, while the count below still needs the domain.
  const std::string domain = e.Domain;
  entries_.push_back(std::move(e));
  // Bounds: the oldest cookie of the domain, then of the jar, goes first.
  const auto oldest_of = [&](auto pred) {
    auto it = entries_.end();
    for (auto i = entries_.begin(); i != entries_.end(); ++i) {
      if (pred(*i) && (it == entries_.end() || i->Creation < it->Creation)) it = i;
    }
    return it;
  };
  // The search runs again after each erase, as erasing may invalidate iterators. It cannot return
  // end() here: a count above the limit means that a match exists.
  while (std::count_if(entries_.begin(), entries_.end(), [&](const Entry& o) { return o.Domain == domain; }) >
         static_cast<std::ptrdiff_t>(MaxCookiesPerDomain)) {
    entries_.erase(oldest_of([&](const Entry& o) { return o.Domain == domain; }));
  }
  while (entries_.size() > MaxCookies) entries_.erase(oldest_of([](const Entry&) { return true; }));
}

std::string CookieJar::Cookies(const common::URL& u, std::chrono::system_clock::time_point now) {
  const std::string host = Lower(u.Hostname());
  const bool secure = u.Scheme == "https";
  std::vector<const Entry*> matching;
  // Held until the text is built, because matching points into entries_; expired entries are
  // erased before the first pointer is taken.
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& o) { return o.Persistent && o.Expires <= now; });
  for (const Entry& e : entries_) {
    if (e.HostOnly ? host != e.Domain : !DomainMatch(host, e.Domain)) continue;
    if (!PathMatch(u.Path, e.Path)) continue;
    if (e.Secure && !secure) continue;
    matching.push_back(&e);
  }
  std::sort(matching.begin(), matching.end(), [](const Entry* a, const Entry* b) {
    // Longer paths first, then the older cookie, so the more specific of two cookies with one name
    // is sent ahead.
    if (a->Path.size() != b->Path.size()) return a->Path.size() > b->Path.size();
    return a->Creation < b->Creation;
  });
  std::string out;
  for (const Entry* e : matching) {
    if (!out.empty()) out += "; ";
    out += e->Name + "=" + e->Value;
  }
  return out;
}

}  // namespace velm::httpclient
