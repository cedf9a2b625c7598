#include "common/wake_batch.hpp"

#include <array>
#include <cassert>
#include <utility>

namespace common {
namespace {

// The state of this thread's batch. The lists of each kind keep their room
// from batch to batch.
struct ThreadBatch {
  struct Entry {
    const WakeBatch::Kind* kind = nullptr;
    std::vector<void*> woken;
  };
  int depth = 0;
  // Open batches of mode Pool.
  int pool_depth = 0;
  // Open batches that gather the wake-ups of those inside them.
  int gather_depth = 0;
  WakeBatch::Mode mode = WakeBatch::Mode::Pool;  // the outermost one's
  std::vector<Entry> kinds;
  std::vector<std::function<void()>> at_end;
};
thread_local ThreadBatch t_batch;

// Kinds of consumers on one thread, at most (each fan-out is one).
constexpr size_t kMaxKinds = 4;

// Wakes what the kinds collected (those of `only`, or all), in `mode`.
// Every list is taken out first: a batch that a wake function opens on
// this thread collects anew and wakes only its own. The room goes back to
// the thread afterwards.
void WakeKinds(ThreadBatch& b, const WakeBatch::Wakes* only, WakeBatch::Mode mode) {
  std::array<std::vector<void*>, kMaxKinds> woken;
  const size_t kinds = b.kinds.size();
  for (size_t k = 0; k < kinds; ++k) {
    if (only == nullptr || b.kinds[k].kind->when == *only) woken[k].swap(b.kinds[k].woken);
  }
  for (size_t k = 0; k < kinds; ++k) {
    if (!woken[k].empty()) b.kinds[k].kind->wake(woken[k], mode);
    woken[k].clear();
    if (b.kinds[k].woken.empty()) woken[k].swap(b.kinds[k].woken);
  }
}

// Runs the work handed over, with the batch still open: what the work
// pushes wakes with the rest. The work may hand over more.
void RunAtEnd(ThreadBatch& b) {
  if (b.at_end.empty()) return;
  for (size_t i = 0; i < b.at_end.size(); ++i) {
    auto work = std::move(b.at_end[i]);
    work();
  }
  b.at_end.clear();
}

}  // namespace

WakeBatch::WakeBatch(Mode mode, Inner inner) noexcept : mode_(mode), inner_(inner) {
  if (t_batch.depth++ == 0) t_batch.mode = mode;
  if (mode == Mode::Pool) ++t_batch.pool_depth;
  if (inner == Inner::Gather) ++t_batch.gather_depth;
}

WakeBatch::~WakeBatch() {
  ThreadBatch& b = t_batch;
  if (inner_ == Inner::Gather) --b.gather_depth;
  if (b.depth > 1) {
    // An inner batch: only the kinds woken at each end, unless a batch
    // around it gathers them. Here only when no batch open around it (nor
    // this one) may end under a lock.
    const Mode mode = b.pool_depth == 0 ? Mode::Here : Mode::Pool;
    if (mode_ == Mode::Pool) --b.pool_depth;
    --b.depth;
    if (b.gather_depth > 0) return;
    constexpr Wakes kEach = Wakes::EachBatch;
    WakeKinds(b, &kEach, mode);
    return;
  }
  RunAtEnd(b);
  const Mode mode = b.mode;
  b.depth = 0;
  b.pool_depth = 0;
  b.gather_depth = 0;
  b.mode = Mode::Pool;
  WakeKinds(b, nullptr, mode);
}

void WakeBatch::Flush() {
  ThreadBatch& b = t_batch;
  if (b.depth == 0) return;
  RunAtEnd(b);
  // As at the outermost end, the wake functions run with the batches
  // closed (what they push wakes on its own), which are open again after.
  const int depth = std::exchange(b.depth, 0);
  const int pool_depth = std::exchange(b.pool_depth, 0);
  const int gather_depth = std::exchange(b.gather_depth, 0);
  const Mode outer = std::exchange(b.mode, Mode::Pool);
  WakeKinds(b, nullptr, outer == Mode::Here && pool_depth == 0 ? Mode::Here : Mode::Pool);
  b.depth = depth;
  b.pool_depth = pool_depth;
  b.gather_depth = gather_depth;
  b.mode = outer;
}

bool WakeBatch::Open() noexcept { return t_batch.depth > 0; }

WakeBatch::Mode WakeBatch::CurrentMode() noexcept { return t_batch.depth > 0 ? t_batch.mode : Mode::Pool; }

std::vector<void*>& WakeBatch::Woken(const Kind& kind) {
  assert(Open());
  for (auto& e : t_batch.kinds) {
    if (e.kind == &kind) return e.woken;
  }
  // Kinds are never removed, so a kind keeps its place.
  assert(t_batch.kinds.size() < kMaxKinds);
  return t_batch.kinds.emplace_back(ThreadBatch::Entry{&kind, {}}).woken;
}

void WakeBatch::AtEnd(std::function<void()> work) {
  assert(Open());
  t_batch.at_end.push_back(std::move(work));
}

}  // namespace common
