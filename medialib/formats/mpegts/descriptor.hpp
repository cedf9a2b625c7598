// PMT descriptors (ISO/IEC 13818-1 2.6 and ETSI EN 300 468 6.2 and annex D):
// the ones the MPEG-TS writer puts into PMT entries and the reader looks at,
// each as a record; every other tag is kept as its raw body.
//
//   Descriptor d{DescriptorRegistration{0x4B4C5641, {}}};   // "KLVA"
//   auto bytes = d.Marshal();                              // tag, length, body
//
//   auto list = UnmarshalDescriptors(loop_bytes);          // a descriptor loop
//   for (const Descriptor& d : *list)
//     if (auto* reg = std::get_if<DescriptorRegistration>(&d.Body)) { ... }
//
// The length byte follows from the body; a body longer than 255 bytes cannot
// be written. Byte fields read from a buffer are copies, so descriptors
// outlive the section they came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::mpegts {

inline constexpr uint8_t DescriptorTagRegistration = 0x05;
inline constexpr uint8_t DescriptorTagISO639LanguageAndAudioType = 0x0A;
inline constexpr uint8_t DescriptorTagMetadata = 0x26;
inline constexpr uint8_t DescriptorTagMetadataSTD = 0x27;
inline constexpr uint8_t DescriptorTagSubtitling = 0x59;
inline constexpr uint8_t DescriptorTagAC3 = 0x6A;
inline constexpr uint8_t DescriptorTagEnhancedAC3 = 0x7A;
inline constexpr uint8_t DescriptorTagExtension = 0x7F;

// Extension tag of the Opus audio descriptor inside an extension descriptor.
inline constexpr uint8_t DescriptorExtensionTagOpus = 0x80;

// Any descriptor whose body is kept as it is.
struct DescriptorUnknown {
  uint8_t Tag = 0;
  common::Bytes Body;
  friend bool operator==(const DescriptorUnknown&, const DescriptorUnknown&) = default;
};

// Registration descriptor (tag 0x05): a format identifier such as "KLVA".
struct DescriptorRegistration {
  uint32_t FormatIdentifier = 0;
  common::Bytes AdditionalIdentificationInfo;
  friend bool operator==(const DescriptorRegistration&, const DescriptorRegistration&) = default;
};

// ISO 639 language descriptor (tag 0x0A): one entry per language.
struct DescriptorISO639LanguageItem {
  std::string Language;  // three letters
  uint8_t AudioType = 0;
  friend bool operator==(const DescriptorISO639LanguageItem&, const DescriptorISO639LanguageItem&) = default;
};
struct DescriptorISO639LanguageAndAudioType {
  std::vector<DescriptorISO639LanguageItem> Items;
  friend bool operator==(const DescriptorISO639LanguageAndAudioType&,
                         const DescriptorISO639LanguageAndAudioType&) = default;
};

// AC-3 descriptor (tag 0x6A, ETSI EN 300 468 D.3).
struct DescriptorAC3 {
  std::optional<uint8_t> ComponentType;
  std::optional<uint8_t> BSID;
  std::optional<uint8_t> MainID;
  std::optional<uint8_t> ASVC;
  common::Bytes AdditionalInfo;
  friend bool operator==(const DescriptorAC3&, const DescriptorAC3&) = default;
};

// Enhanced AC-3 descriptor (tag 0x7A, ETSI EN 300 468 D.5).
struct DescriptorEnhancedAC3 {
  std::optional<uint8_t> ComponentType;
  std::optional<uint8_t> BSID;
  std::optional<uint8_t> MainID;
  std::optional<uint8_t> ASVC;
  bool MixInfoExists = false;
  std::optional<uint8_t> SubStream1;
  std::optional<uint8_t> SubStream2;
  std::optional<uint8_t> SubStream3;
  common::Bytes AdditionalInfo;
  friend bool operator==(const DescriptorEnhancedAC3&, const DescriptorEnhancedAC3&) = default;
};

// Subtitling descriptor (tag 0x59, ETSI EN 300 468 6.2.41).
struct DescriptorSubtitlingItem {
  std::string Language;  // three letters
  uint8_t Type = 0;
  uint16_t CompositionPageID = 0;
  uint16_t AncillaryPageID = 0;
  friend bool operator==(const DescriptorSubtitlingItem&, const DescriptorSubtitlingItem&) = default;
};
struct DescriptorSubtitling {
  std::vector<DescriptorSubtitlingItem> Items;
  friend bool operator==(const DescriptorSubtitling&, const DescriptorSubtitling&) = default;
};

// Extension descriptor (tag 0x7F): an extension tag and its body.
struct DescriptorExtension {
  uint8_t Tag = 0;
  common::Bytes Body;
  friend bool operator==(const DescriptorExtension&, const DescriptorExtension&) = default;
};

struct Descriptor {
  std::variant<DescriptorUnknown, DescriptorRegistration, DescriptorISO639LanguageAndAudioType, DescriptorAC3,
               DescriptorEnhancedAC3, DescriptorSubtitling, DescriptorExtension>
      Body;

  // The descriptor tag of the body.
  [[nodiscard]] uint8_t Tag() const;

  // Tag, length and body. Fails with "descriptor %d is too long (%d bytes)"
  // when the body exceeds 255 bytes, and with "invalid language code %q" for
  // a language that is not three bytes long.
  [[nodiscard]] common::Status MarshalTo(common::Bytes& out) const;
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  // Reads one descriptor and returns the bytes it takes. Errors:
  // "descriptor is too short", "descriptor %d: %w" with the body's error.
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// Reads a whole descriptor loop.
[[nodiscard]] common::Result<std::vector<Descriptor>> UnmarshalDescriptors(common::ByteView buf);

// Writes a descriptor loop (without its length field).
[[nodiscard]] common::Status MarshalDescriptors(const std::vector<Descriptor>& list, common::Bytes& out);

}  // namespace pelkora::mpegts
