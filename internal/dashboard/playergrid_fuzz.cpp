// Fuzz target: the body of a player grid request. What is accepted is a
// layout of 1, 4 or 9 tiles with valid, not all empty, path names, whose
// rectangles cover the screen without gaps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/dashboard/playergrid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto req = velm::dashboard::decodeGridOpen(body);
  if (!req) return 0;
  const auto columns = velm::dashboard::gridColumns(req->tiles);
  if (!columns) return 0;
  const int n = *columns;
  if (static_cast<size_t>(n * n) != req->tiles.size()) std::abort();
  const velm::dashboard::screenRect screen{req->screen, -req->screen, 1920, 1080, true};
  const auto rects = velm::dashboard::gridRects(screen, n);
  if (rects.size() != req->tiles.size()) std::abort();
  int64_t area = 0;
  for (const auto& r : rects) area += static_cast<int64_t>(r.W) * r.H;
  if (area != int64_t{1920} * 1080) std::abort();
  return 0;
}
