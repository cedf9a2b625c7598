// The MPEG-TS muxer of a single-program stream: the PAT and PMT and their
// cadence, and the packetisation of PES into 188-byte packets.
//
//   common::BytesWriter sink;
//   Muxer mux(sink);
//   mux.AddElementaryStream({StreamTypeH264Video, 256, {}});
//   mux.SetPCRPID(256);
//   mux.WriteData({.PID = 256, .AdaptationField = af, .Header = pes_header, .Payload = au});
//
// Its fixed choices reach every stream the server writes:
// - the PAT (PID 0, transport stream id 0) lists one program, number 1,
//   whose PMT is on PID 0x1000;
// - PAT and PMT go out ahead of the first PES, then ahead of every 40th PES
//   counted from the one they last preceded, and ahead of every PES of the
//   PCR PID whose adaptation field sets the random-access indicator (which
//   restarts the count);
// - tables start at version 0, and a table's version advances by one, modulo
//   32, each time it is written after it changed;
// - continuity counters start at 0 on every PID;
// - a PES is cut into packets with payload-unit-start on the first, the
//   adaptation field given in the first only, and adaptation-field stuffing
//   filling the last; an empty payload gives no packet;
// - the PES packet length is 0 for stream id 0xE0 and for PES of 65,536 bytes
//   or more; otherwise it is the real length.
//
// Each call hands the sink everything it writes in one `Write`, from a
// buffer that the muxer keeps for the next call. Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "medialib/formats/mpegts/packet.hpp"
#include "medialib/formats/mpegts/pes.hpp"
#include "medialib/formats/mpegts/psi.hpp"

namespace pelkora::mpegts {

inline constexpr uint16_t PIDPMT = 0x1000;
inline constexpr uint16_t ProgramNumber = 1;
inline constexpr int TablesRetransmitPeriod = 40;

// One PES to write.
struct MuxerData {
  uint16_t PID = 0;
  std::optional<mpegts::AdaptationField> AdaptationField;
  // The PES header; the muxer fills in PacketLength.
  PESHeader Header;
  // The payload: Payload, or, when Pieces is not empty, the pieces one after
  // the other (a payload gathered from several buffers without joining them
  // first). The views must stay valid for the call.
  common::ByteView Payload;
  std::span<const common::ByteView> Pieces;
};

class Muxer {
 public:
  // The sink is not owned and must outlive the muxer.
  explicit Muxer(common::Writer& w) : w_(&w) {}

  // Declares an elementary stream of the program. Errors: "PID %d is already
  // declared", "PID %d is reserved" (0 to 0x0F, the PMT's 0x1000 and 0x1FFF
  // and above, which would collide with the tables or the null packets).
  [[nodiscard]] common::Status AddElementaryStream(PMTElementaryStream es);

  // Sets the PMT's PCR PID; the PMT counts as changed.
  void SetPCRPID(uint16_t pid);

  // Writes the PAT and the PMT and returns the bytes written. Fails with
  // "PCR PID %d not found" when the PCR PID is no declared stream's.
  [[nodiscard]] common::Result<size_t> WriteTables();

  // Writes one PES, after the tables when they are due, and returns the
  // bytes written. Fails with "PID %d not found" for an undeclared PID.
  [[nodiscard]] common::Result<size_t> WriteData(const MuxerData& d);

 private:
  struct Table {
    uint8_t version = 0;
    bool written = false;
    bool changed = true;
  };

  // Appends the packets of the tables to the output buffer.
  [[nodiscard]] common::Status AppendTables();
  void AppendSection(uint16_t pid, uint8_t table_id, uint16_t table_id_extension, Table& table, common::ByteView data);
  void AppendPES(const MuxerData& d);
  uint8_t NextCC(uint16_t pid);
  // Room for n more bytes at the end of the output buffer, uninitialised.
  uint8_t* Grow(size_t n);

  common::Writer* w_;  // not owned
  // The output of one call; kept, with its capacity, for the next.
  std::unique_ptr<uint8_t[]> out_;
  size_t outSize_ = 0;
  size_t outCapacity_ = 0;
  PMTData pmt_;
  Table pat_;
  Table pmtTable_;
  std::map<uint16_t, uint8_t> cc_;  // the next continuity counter of each PID
  int tablesRetransmitCounter_ = TablesRetransmitPeriod - 1;
};

}  // namespace pelkora::mpegts
