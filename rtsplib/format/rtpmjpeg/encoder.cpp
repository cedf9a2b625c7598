/*
 * Cuts a baseline JPEG file into RTP/JPEG packets. Walk steps through the segments up to the start
 * of scan and collects the frame header, quantization tables, restart interval and scan data.
 * Encode checks that these can be expressed in the RTP headers before it builds the first packet,
 * so a refused image yields no packets at all. Each packet repeats the main header with its own
 * offset, while the quantization tables go out in the first one only.
 */
#include "rtsplib/format/rtpmjpeg/encoder.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "common/format.hpp"
#include "medialib/codecs/jpeg/markers.hpp"
#include "rtsplib/format/rtpmjpeg/headers.hpp"

namespace rivelka::format::rtpmjpeg {

namespace jpeg = pelkora::jpeg;

namespace {

// What the RTP/JPEG headers take from a JPEG file.
struct Image {
  std::optional<jpeg::StartOfFrame1> SOF;
  uint8_t TableIDs[3] = {};  // quantization table of each component
  // Keyed by table id: a later DQT with the same id replaces the earlier table.
  std::map<uint8_t, common::ByteView> Tables;
  std::optional<uint16_t> RestartInterval;
  // A view into the file given to Walk, which must outlive this struct.
  common::ByteView ScanData;
};

// Markers that stand alone, without a length (ITU-T T.81 table B.1): TEM,
// RST0 to RST7, SOI and EOI.
bool StandsAlone(uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9); }

// SOF1 to SOF15 (C1 to CF, without DHT C4, JPG C8 and DAC CC): frames other
// than baseline.
bool NonBaselineFrame(uint8_t marker) {
  return marker >= 0xC1 && marker <= 0xCF && marker != jpeg::MarkerDefineHuffmanTable && marker != 0xC8 &&
         marker != 0xCC;
}

common::Result<Image> Walk(common::ByteView buf) {
  if (buf.size() < 2) return common::Fail("image is too short");
  Image img;
  size_t pos = 2;  // after SOI
  // pos never passes the end of buf, since each advance is checked against what is left, so the
  // unsigned subtraction cannot wrap.
  while (buf.size() - pos >= 2) {
    const uint8_t marker = buf[pos + 1];
    if (marker == 0xFF) {  // a fill byte before the marker
      ++pos;
      continue;
    }
    pos += 2;
    if (StandsAlone(marker)) continue;

    if (buf.size() - pos < 2) return common::Fail("image is too short");
    // The length counts its own two bytes: 67 means a body of 65. A value below 2 would make
    // length - 2 wrap.
    const size_t length = (buf[pos] << 8) | buf[pos + 1];
    if (length < 2 || length > buf.size() - pos) {
      return common::Fail(common::Sprintf("segment length %d is invalid", length));
    }
    const common::ByteView body = buf.subspan(pos + 2, length - 2);
    pos += length;

    if (NonBaselineFrame(marker)) {
      return common::Fail(
          common::Sprintf("unsupported JPEG frame type %d (only baseline is supported)", marker - 0xC0));
    }
    switch (marker) {
      case jpeg::MarkerStartOfFrame1: {
        jpeg::StartOfFrame1 sof;
        if (auto st = sof.Unmarshal(body); !st) return common::Fail(std::move(st.error()));
        img.SOF = sof;
        // Six bytes of frame fields come first, then three per component, the last of them its
        // table id: 6 + 2 = 8, then 11 and 14.
        img.TableIDs[0] = body[8];
        img.TableIDs[1] = body[11];
        img.TableIDs[2] = body[14];
        break;
      }
      case jpeg::MarkerDefineQuantizationTable: {
        jpeg::DefineQuantizationTable dqt;
        if (auto st = dqt.Unmarshal(body); !st) return common::Fail(std::move(st.error()));
        for (const auto& t : dqt.Tables) img.Tables[t.ID] = t.Data;
        break;
      }
      case jpeg::MarkerDefineRestartInterval: {
        jpeg::DefineRestartInterval dri;
        if (auto st = dri.Unmarshal(body); !st) return common::Fail(std::move(st.error()));
        img.RestartInterval = dri.Interval;
        break;
      }
      case jpeg::MarkerStartOfScan: {
        jpeg::StartOfScan sos;
        if (auto st = sos.Unmarshal(body); !st) return common::Fail(std::move(st.error()));
        // Takes everything up to the end of the file, a closing EOI included. The walk has to stop
        // here, as entropy-coded data is not made of segments with lengths.
        img.ScanData = buf.subspan(pos);
        return img;
      }
      default:  // DHT, APPn, COM, DAC and every other segment with a length
        break;
    }
  }
  return img;
}

}  // namespace

common::Status Encoder::Init() { return InitDefaults(); }

common::Result<std::vector<rtp::Packet>> Encoder::Encode(common::ByteView image) {
  auto walked = Walk(image);
  if (!walked) return common::Fail(std::move(walked.error()));
  const Image& img = *walked;
  if (!img.SOF) return common::Fail("SOF not found");

  // The packets carry two tables, one for luma and one shared by both chroma components.
  if (img.TableIDs[1] != img.TableIDs[2]) return common::Fail("chroma components use different quantization tables");
  const auto luma = img.Tables.find(img.TableIDs[0]);
  if (luma == img.Tables.end()) {
    return common::Fail(common::Sprintf("luminance quantization table %d is missing", img.TableIDs[0]));
  }
  // May find the same entry as the luma lookup; that table is then sent twice.
  const auto chroma = img.Tables.find(img.TableIDs[1]);
  if (chroma == img.Tables.end()) {
    return common::Fail(common::Sprintf("chrominance quantization table %d is missing", img.TableIDs[1]));
  }

  HeaderJPEG jh;
  jh.Type = img.SOF->Type;
  std::optional<HeaderRestartMarker> rh;
  if (img.RestartInterval) {
    if (*img.RestartInterval == 0) return common::Fail("restart interval must not be zero");
    jh.Type += 64;
    rh = HeaderRestartMarker{.Interval = *img.RestartInterval, .Count = 0xFFFF};
  }
  jh.Quantization = 255;
  // The size fields count blocks of 8 pixels: a size that is not a multiple
  // of 8 is rounded up, so that the receiver finds every MCU of the scan.
  if (img.SOF->Width > MaxImageDimension || img.SOF->Height > MaxImageDimension) {
    return common::Fail(common::Sprintf("image size %dx%d is too big, maximum is %d", img.SOF->Width,
                                        img.SOF->Height, MaxImageDimension));
  }
  // A width of 1085 becomes (1085 + 7) / 8 * 8 = 1088, while 1080 stays 1080.
  jh.Width = (img.SOF->Width + 7) / 8 * 8;
  jh.Height = (img.SOF->Height + 7) / 8 * 8;

  // The fragment offset is a 24-bit field, so larger offsets could not be written.
  if (img.ScanData.size() > 0xFFFFFF) {
    return common::Fail(common::Sprintf("scan data size %d is too big", img.ScanData.size()));
  }
  // Each pass of the loop below needs room for scan data behind the headers; without it the
  // unsigned subtraction could wrap, or the loop never advance.
  if (MaxPayload() <= MaxHeadersSize) {
    return common::Fail(common::Sprintf("payload size limit %d is too small", PayloadMaxSize));
  }

  std::vector<rtp::Packet> out;
  size_t offset = 0;
  do {
    common::Bytes payload;
    jh.FragmentOffset = static_cast<uint32_t>(offset);
    jh.Marshal(payload);
    if (rh) rh->Marshal(payload);
    if (offset == 0) {
      payload.insert(payload.end(), {0, 0, 0, 128});  // MBZ, precision 0, length
      payload.insert(payload.end(), luma->second.begin(), luma->second.end());
      payload.insert(payload.end(), chroma->second.begin(), chroma->second.end());
    }
    // With a limit of 1450 and no restart header, the first packet spends 8 + 4 + 128 = 140 bytes
    // on headers and takes up to 1310 of scan data; the next starts at offset 1310 and has room
    // for 1442.
    const size_t len = std::min(img.ScanData.size() - offset, MaxPayload() - payload.size());
    payload.insert(payload.end(), img.ScanData.begin() + static_cast<ptrdiff_t>(offset),
                   img.ScanData.begin() + static_cast<ptrdiff_t>(offset + len));
    offset += len;
    out.push_back(NewPacket(PayloadType, offset == img.ScanData.size(), common::SharedBytes(std::move(payload))));
  } while (offset < img.ScanData.size());
  return out;
}

}  // namespace rivelka::format::rtpmjpeg
