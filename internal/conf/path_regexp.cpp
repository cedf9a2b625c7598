/*
 * Wraps RE2 so that expressions are compiled once and then shared read-only, with matches returned
 * as owned strings.
 */
#include "internal/conf/path_regexp.hpp"

#include <re2/re2.h>

namespace velm::conf {

common::Result<PathRegexp> PathRegexp::Compile(std::string_view expr) {
  RE2::Options options;
  // The caller gets the message through the returned error, so RE2 need not log it too.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(expr.data(), expr.size()), options);
  if (!re->ok()) return common::Fail(re->error());
  PathRegexp out;
  out.re_ = std::move(re);
  return out;
}

std::string_view PathRegexp::String() const {
  if (!re_) return {};
  return re_->pattern();
}

std::optional<std::vector<std::string>> PathRegexp::Match(std::string_view name) const {
  if (!re_) return std::nullopt;
  const int groups = re_->NumberOfCapturingGroups();
  if (groups < 0) return std::nullopt;
  // Slot 0 holds the whole match, so two groups need three slots.
  std::vector<re2::StringPiece> found(static_cast<size_t>(groups) + 1);
  if (!re_->Match(re2::StringPiece(name.data(), name.size()), 0, name.size(), RE2::UNANCHORED, found.data(),
                  static_cast<int>(found.size()))) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(found.size());
  // RE2 leaves a null piece for a group that took no part.
  for (const re2::StringPiece& piece : found) out.emplace_back(piece.data() == nullptr ? "" : std::string(piece));
  return out;
}

}  // namespace velm::conf
