// The compiled regular expression of a path entry whose name begins with
// "~" (the rest of the name), or of the catch-all names "all" and
// "all_others" ("^.*$").
//
// Expressions use the RE2 syntax (Perl-like, leftmost-first matching, no
// back-references) and run in time linear in the name. They are searched
// anywhere in a name: an expression must be anchored with "^" and "$" to
// cover the whole name. A compiled expression never changes, so copies of a
// path record share it; two expressions are equal when their texts are.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace velm::conf {

class PathRegexp {
 public:
  // No expression (a plain name).
  PathRegexp() = default;

  // Compiles an expression; fails with the expression reader's message.
  [[nodiscard]] static common::Result<PathRegexp> Compile(std::string_view expr);

  [[nodiscard]] bool Present() const { return re_ != nullptr; }
  explicit operator bool() const { return Present(); }

  // The expression's text; empty when there is none.
  [[nodiscard]] std::string_view String() const;

  // Searches the expression in the name. On a match: the whole match, then
  // one text per group of the expression in order (empty for a group that
  // took no part in the match). Absent when it does not match or when there
  // is no expression.
  [[nodiscard]] std::optional<std::vector<std::string>> Match(std::string_view name) const;

  friend bool operator==(const PathRegexp& a, const PathRegexp& b) {
    return a.Present() == b.Present() && a.String() == b.String();
  }

 private:
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace velm::conf
