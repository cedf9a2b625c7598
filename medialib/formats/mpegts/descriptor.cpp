/*
 * Converts MPEG-TS descriptors between their wire form (a tag byte, a length byte, then the body)
 * and a variant with one type per known layout. Writing goes through MarshalTo, which appends to
 * the caller's buffer, lets MarshalBody visit the variant and then fills in the length. Reading
 * goes through Unmarshal, which checks the length, hands exactly that many bytes to UnmarshalBody
 * and reports how far to advance. The list functions repeat these steps over a run of descriptors
 * and stop at the first failure. Tags without a layout of their own are kept as raw bytes, so they
 * can be written back unchanged.
 */
#include "medialib/formats/mpegts/descriptor.hpp"

#include "common/format.hpp"

namespace pelkora::mpegts {
namespace {

// The length field is a single byte; a body of 256 bytes would be announced as 0.
constexpr size_t MaxDescriptorBody = 255;

// Merges several lambdas into one visitor. The using declaration puts their call operators into
// one overload set; without it a call would be ambiguous between the bases.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce its parameters from the lambdas, whose types cannot be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Big-endian: 0x1234 is appended as 0x12, 0x34.
void Put16(common::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// An absent value adds no byte at all, so the caller has to clear the matching flag or a reader
// would take the next byte for it.
void PutOptional(common::Bytes& out, const std::optional<uint8_t>& v) {
  if (v) out.push_back(*v);
}

common::Status PutLanguage(common::Bytes& out, const std::string& language) {
  // Items are read back at fixed strides of 4 or 8 bytes, so a code of any other length would
  // shift everything after it.
  if (language.size() != 3) return common::Fail(common::Errorf("invalid language code %q", language));
  out.insert(out.end(), language.begin(), language.end());
  return common::Ok();
}

// Appends the body only, without tag or length. On failure the items written so far stay in out,
// and MarshalTo removes them. Each lambda names its return type because std::visit needs the same
// one from all of them; a variant alternative with no lambda here does not compile.
common::Status MarshalBody(const Descriptor& d, common::Bytes& out) {
  return std::visit(
      Overloaded{
          [&](const DescriptorUnknown& b) -> common::Status {
            out.insert(out.end(), b.Body.begin(), b.Body.end());
            return common::Ok();
          },
          [&](const DescriptorRegistration& b) -> common::Status {
            Put16(out, static_cast<uint16_t>(b.FormatIdentifier >> 16));
            Put16(out, static_cast<uint16_t>(b.FormatIdentifier));
            out.insert(out.end(), b.AdditionalIdentificationInfo.begin(), b.AdditionalIdentificationInfo.end());
            return common::Ok();
          },
          [&](const DescriptorISO639LanguageAndAudioType& b) -> common::Status {
            for (const auto& item : b.Items) {
              if (auto ok = PutLanguage(out, item.Language); !ok) return ok;
              out.push_back(item.AudioType);
            }
            return common::Ok();
          },
          [&](const DescriptorAC3& b) -> common::Status {
            // Four flags, then four reserved bits written as 0.
            out.push_back(static_cast<uint8_t>((b.ComponentType ? 0x80 : 0) | (b.BSID ? 0x40 : 0) |
                                               (b.MainID ? 0x20 : 0) | (b.ASVC ? 0x10 : 0)));
            // Same order as the flags from the top bit down, which is how the reader assigns the
            // bytes.
            PutOptional(out, b.ComponentType);
            PutOptional(out, b.BSID);
            PutOptional(out, b.MainID);
            PutOptional(out, b.ASVC);
            out.insert(out.end(), b.AdditionalInfo.begin(), b.AdditionalInfo.end());
            return common::Ok();
          },
          [&](const DescriptorEnhancedAC3& b) -> common::Status {
            out.push_back(static_cast<uint8_t>((b.ComponentType ? 0x80 : 0) | (b.BSID ? 0x40 : 0) |
                                               (b.MainID ? 0x20 : 0) | (b.ASVC ? 0x10 : 0) |
                                               (b.MixInfoExists ? 0x08 : 0) | (b.SubStream1 ? 0x04 : 0) |
                                               (b.SubStream2 ? 0x02 : 0) | (b.SubStream3 ? 0x01 : 0)));
            // MixInfoExists is carried by its flag alone and has no byte here.
            PutOptional(out, b.ComponentType);
            PutOptional(out, b.BSID);
            PutOptional(out, b.MainID);
            PutOptional(out, b.ASVC);
            PutOptional(out, b.SubStream1);
            PutOptional(out, b.SubStream2);
            PutOptional(out, b.SubStream3);
            out.insert(out.end(), b.AdditionalInfo.begin(), b.AdditionalInfo.end());
            return common::Ok();
          },
          [&](const DescriptorSubtitling& b) -> common::Status {
            for (const auto& item : b.Items) {
              if (auto ok = PutLanguage(out, item.Language); !ok) return ok;
              out.push_back(item.Type);
              Put16(out, item.CompositionPageID);
              Put16(out, item.AncillaryPageID);
            }
            return common::Ok();
          },
          [&](const DescriptorExtension& b) -> common::Status {
            // This second tag is part of the body and counts towards its length, leaving at most
            // 254 bytes for Body.
            out.push_back(b.Tag);
            out.insert(out.end(), b.Body.begin(), b.Body.end());
            return common::Ok();
          },
      },
      d.Body);
}

// Reads the optional bytes that a flag byte announces, most significant flag first.
bool TakeOptional(common::ByteView body, size_t& pos, bool present, std::optional<uint8_t>& v) {
  // An absent field is a success that leaves both pos and v alone; only an announced byte beyond
  // the end of the body fails.
  if (!present) return true;
  if (pos >= body.size()) return false;
  v = body[pos++];
  return true;
}

common::Result<Descriptor> UnmarshalBody(uint8_t tag, common::ByteView body) {
  const common::Error short_body("body is too short");
  switch (tag) {
    case DescriptorTagRegistration: {
      if (body.size() < 4) return common::Fail(short_body);
      DescriptorRegistration d;
      // Widening to uint32_t comes first because a uint8_t is promoted to int, where a top byte of
      // 0x80 or more shifted by 24 would not fit.
      d.FormatIdentifier = (uint32_t{body[0]} << 24) | (uint32_t{body[1]} << 16) | (uint32_t{body[2]} << 8) | body[3];
      d.AdditionalIdentificationInfo.assign(body.begin() + 4, body.end());
      return Descriptor{d};
    }
    case DescriptorTagISO639LanguageAndAudioType: {
      DescriptorISO639LanguageAndAudioType d;
      // pos advances only when a whole item is left, so it cannot pass the end and the unsigned
      // subtraction cannot wrap. One to three trailing bytes are ignored, and an empty body gives
      // no items.
      for (size_t pos = 0; body.size() - pos >= 4; pos += 4) {
        d.Items.push_back({std::string(common::AsString(body.subspan(pos, 3))), body[pos + 3]});
      }
      return Descriptor{d};
    }
    case DescriptorTagAC3: {
      if (body.empty()) return common::Fail(short_body);
      DescriptorAC3 d;
      const uint8_t flags = body[0];
      size_t pos = 1;
      // The || chain runs left to right and each call moves pos, so its order is the wire order.
      // Body C0 05 08 01 gives ComponentType 5, BSID 8, no MainID or ASVC, and 01 as
      // AdditionalInfo.
      if (!TakeOptional(body, pos, (flags & 0x80) != 0, d.ComponentType) ||
          !TakeOptional(body, pos, (flags & 0x40) != 0, d.BSID) ||
          !TakeOptional(body, pos, (flags & 0x20) != 0, d.MainID) ||
          !TakeOptional(body, pos, (flags & 0x10) != 0, d.ASVC)) {
        return common::Fail(short_body);
      }
      d.AdditionalInfo.assign(body.begin() + static_cast<ptrdiff_t>(pos), body.end());
      return Descriptor{d};
    }
    case DescriptorTagEnhancedAC3: {
      if (body.empty()) return common::Fail(short_body);
      DescriptorEnhancedAC3 d;
      const uint8_t flags = body[0];
      d.MixInfoExists = (flags & 0x08) != 0;
      size_t pos = 1;
      if (!TakeOptional(body, pos, (flags & 0x80) != 0, d.ComponentType) ||
          !TakeOptional(body, pos, (flags & 0x40) != 0, d.BSID) ||
          !TakeOptional(body, pos, (flags & 0x20) != 0, d.MainID) ||
          !TakeOptional(body, pos, (flags & 0x10) != 0, d.ASVC) ||
          !TakeOptional(body, pos, (flags & 0x04) != 0, d.SubStream1) ||
          !TakeOptional(body, pos, (flags & 0x02) != 0, d.SubStream2) ||
          !TakeOptional(body, pos, (flags & 0x01) != 0, d.SubStream3)) {
        return common::Fail(short_body);
      }
      d.AdditionalInfo.assign(body.begin() + static_cast<ptrdiff_t>(pos), body.end());
      return Descriptor{d};
    }
    case DescriptorTagSubtitling: {
      DescriptorSubtitling d;
      for (size_t pos = 0; body.size() - pos >= 8; pos += 8) {
        d.Items.push_back({std::string(common::AsString(body.subspan(pos, 3))), body[pos + 3],
                           static_cast<uint16_t>((body[pos + 4] << 8) | body[pos + 5]),
                           static_cast<uint16_t>((body[pos + 6] << 8) | body[pos + 7])});
      }
      return Descriptor{d};
    }
    case DescriptorTagExtension: {
      if (body.empty()) return common::Fail(short_body);
      return Descriptor{DescriptorExtension{body[0], common::Bytes(body.begin() + 1, body.end())}};
    }
    default:
      return Descriptor{DescriptorUnknown{tag, common::Bytes(body.begin(), body.end())}};
  }
}

}  // namespace

// For an unknown descriptor this is the tag it was read with; otherwise the type held in Body
// decides it. An extension descriptor returns the outer tag, not its own Tag field.
uint8_t Descriptor::Tag() const {
  return std::visit(Overloaded{
                        [](const DescriptorUnknown& b) { return b.Tag; },
                        [](const DescriptorRegistration&) { return DescriptorTagRegistration; },
                        [](const DescriptorISO639LanguageAndAudioType&) {
                          return DescriptorTagISO639LanguageAndAudioType;
                        },
                        [](const DescriptorAC3&) { return DescriptorTagAC3; },
                        [](const DescriptorEnhancedAC3&) { return DescriptorTagEnhancedAC3; },
                        [](const DescriptorSubtitling&) { return DescriptorTagSubtitling; },
                        [](const DescriptorExtension&) { return DescriptorTagExtension; },
                    },
                    Body);
}

common::Status Descriptor::MarshalTo(common::Bytes& out) const {
  // Kept as an offset, since appending may reallocate the buffer. Both failure paths cut back to
  // it, so out is left as it was on entry.
  const size_t start = out.size();
  out.push_back(Tag());
  out.push_back(0);  // length, set below
  if (auto ok = MarshalBody(*this, out); !ok) {
    out.resize(start);
    return ok;
  }
  const size_t body = out.size() - start - 2;
  if (body > MaxDescriptorBody) {
    out.resize(start);
    return common::Fail(common::Errorf("descriptor %d is too long (%d bytes)", Tag(), body));
  }
  out[start + 1] = static_cast<uint8_t>(body);
  return common::Ok();
}

common::Result<common::Bytes> Descriptor::Marshal() const {
  common::Bytes out;
  if (auto ok = MarshalTo(out); !ok) return common::Fail(ok.error());
  return out;
}

common::Result<size_t> Descriptor::Unmarshal(common::ByteView buf) {
  // The size test has to come first: it guards the read of buf[1] and keeps the subtraction from
  // wrapping.
  if (buf.size() < 2 || buf[1] > buf.size() - 2) return common::Fail("descriptor is too short");
  const uint8_t tag = buf[0];
  auto d = UnmarshalBody(tag, buf.subspan(2, buf[1]));
  if (!d) return common::Fail(common::Errorf("descriptor %d: %w", tag, d.error()));
  *this = std::move(*d);
  // Counts the announced length, not the bytes UnmarshalBody used, so ignored trailing bytes are
  // skipped too. A length byte of 4 gives 6.
  return size_t{2} + buf[1];
}

// The buffer must hold descriptors and nothing else. One that fails discards the whole list; an
// empty buffer gives an empty list. Each success consumes at least 2 bytes, so the loop ends.
common::Result<std::vector<Descriptor>> UnmarshalDescriptors(common::ByteView buf) {
  std::vector<Descriptor> out;
  while (!buf.empty()) {
    Descriptor d;
    auto n = d.Unmarshal(buf);
    if (!n) return common::Fail(n.error());
    out.push_back(std::move(d));
    buf = buf.subspan(*n);
  }
  return out;
}

common::Status MarshalDescriptors(const std::vector<Descriptor>& list, common::Bytes& out) {
  for (const auto& d : list) {
    // The failing descriptor leaves nothing in out, but those written before it remain.
    if (auto ok = d.MarshalTo(out); !ok) return ok;
  }
  return common::Ok();
}

}  // namespace pelkora::mpegts
