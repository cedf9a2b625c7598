// Settings of the process's memory allocator.
#pragma once

namespace velm::platform {

// Bounds the allocator's per-thread arenas at `n` for the rest of the
// process. Each pool thread that allocates otherwise gets an arena of its
// own, and every arena keeps its own free space: with many long-lived
// connections allocated from different threads that slack grows with the
// connections. Call it at start-up, before other threads exist. False when
// the allocator does not take the setting (another allocator, as under a
// sanitizer).
bool LimitAllocatorArenas(int n);

}  // namespace velm::platform
