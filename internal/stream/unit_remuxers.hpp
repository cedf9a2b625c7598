// The canonical form of payloads leaving the stream, and the parameter sets
// of the outgoing description kept equal to those seen in band.
//
// For every unit with a payload the stream first runs the format updater of
// the outgoing format (it compares parameter sets carried in the payload
// with the format's and replaces them through `update`, which runs the
// change under the lock of the outgoing description), then the unit remuxer
// (it drops parameter sets, delimiters and padding and puts the current
// parameter sets in front of random-access units). Kinds without either get
// a remuxer that returns the payload unchanged and an updater that does
// nothing.
//
// A remuxer that leaves nothing returns the null payload of its kind, so
// that the unit then has no payload.
#pragma once

#include <functional>

#include "internal/unit/unit.hpp"
#include "rtsplib/format/format.hpp"

namespace velm::stream {

// Runs a change of the outgoing description under its lock.
using UpdateOutDesc = std::function<void(const std::function<void()>& change)>;

using FormatUpdater = void (*)(rivelka::format::Format& out_format, const unit::Payload& payload,
                               const UpdateOutDesc& update);
using UnitRemuxer = unit::Payload (*)(const rivelka::format::Format& out_format, unit::Payload payload);

// The updater and remuxer of the format's kind (H.264, H.265, MPEG-4 Visual
// updaters; H.264, H.265, AV1, MPEG-4 Visual remuxers).
[[nodiscard]] FormatUpdater FormatUpdaterFor(const rivelka::format::Format& out_format);
[[nodiscard]] UnitRemuxer UnitRemuxerFor(const rivelka::format::Format& out_format);

}  // namespace velm::stream
