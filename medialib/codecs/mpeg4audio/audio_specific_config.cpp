/*
 * Converts the AAC decoder configuration between its record and a bit sequence that may start at
 * any bit. Reading stores each field as it comes, and the first object type decides whether an
 * extension frequency and a second object type follow. Writing takes that decision from
 * ExtensionType, checks the values, and only then uses unchecked bit writes. MarshalSizeBits has
 * to count exactly the fields MarshalToBits writes, because Marshal sizes its buffer with it.
 */
#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"
#include "medialib/codecs/mpeg4audio/fit.hpp"

namespace pelkora::mpeg4audio {
namespace {

// The reader applies this to the first object type, the writer to ExtensionType; there, a value
// other than these two counts as no extension.
bool IsExtension(ObjectType t) { return t == ObjectType::SBR || t == ObjectType::PS; }

// Reads a 4-bit frequency index and, behind the escape index 15, the 24-bit
// frequency itself. Indexes 13 and 14 are reserved: *reserved receives the
// index and the caller words the error. An explicit frequency of 0 is
// refused: every user divides by the rate (clock rates, durations).
common::Result<int> ReadSampleRate(common::ByteView buf, int64_t& pos, int& reserved) {
  auto index = bits::ReadBits(buf, pos, 4);
  if (!index) return common::Fail(index.error());
  if (*index <= 12) return detail::kSampleRates[*index];
  if (*index == 15) {
    auto rate = bits::ReadBits(buf, pos, 24);
    if (!rate) return common::Fail(rate.error());
    if (*rate == 0) return common::Fail(common::Errorf("invalid sample rate: %d", *rate));
    return static_cast<int>(*rate);
  }
  reserved = static_cast<int>(*index);
  // A reserved index is returned as a successful result of -1, so callers test for an error first
  // and for a negative rate second.
  return -1;
}

// A frequency without a table index goes behind the escape in 24 bits.
common::Status CheckSampleRate(int rate) {
  if (detail::SampleRateIndex(rate) >= 0) return common::Ok();
  // This comes before the cast below, which would turn -1 into a huge unsigned number and report
  // that instead.
  if (rate <= 0) return common::Fail(common::Errorf("invalid sample rate: %d", rate));
  return detail::Fit("samplingFrequency", static_cast<uint64_t>(rate), 24);
}

// 48000 is in the table and takes 4 bits; 50000 is not and takes 28. WriteSampleRate picks the
// form by the same lookup, so the two agree.
int SampleRateBits(int rate) { return detail::SampleRateIndex(rate) >= 0 ? 4 : 4 + 24; }

// A table frequency gets the short form even if it was read from behind the escape, so rewriting a
// record can give fewer bytes with equal fields.
void WriteSampleRate(std::span<uint8_t> buf, int64_t& pos, int rate) {
  const int index = detail::SampleRateIndex(rate);
  if (index >= 0) {
    bits::WriteBitsUnsafe(buf, pos, static_cast<uint64_t>(index), 4);
  } else {
    bits::WriteBitsUnsafe(buf, pos, 15, 4);
    bits::WriteBitsUnsafe(buf, pos, static_cast<uint64_t>(rate), 24);
  }
}

}  // namespace

common::Status AudioSpecificConfig::Unmarshal(common::ByteView buf) {
  int64_t pos = 0;
  return UnmarshalFromPos(buf, pos);
}

// Fields are assigned and pos moves as reading goes on, so after an error both can be partly
// advanced.
common::Status AudioSpecificConfig::UnmarshalFromPos(common::ByteView buf, int64_t& pos) {
  auto type = bits::ReadBits(buf, pos, 5);
  if (!type) return common::Fail(type.error());
  Type = static_cast<ObjectType>(*type);
  if (Type != ObjectType::AACLC && !IsExtension(Type)) {
    return common::Fail(common::Errorf("unsupported object type: %d", Type));
  }

  int reserved = 0;
  auto rate = ReadSampleRate(buf, pos, reserved);
  if (!rate) return common::Fail(rate.error());
  if (*rate < 0) return common::Fail(common::Errorf("invalid sample rate index (%d)", reserved));
  SampleRate = *rate;

  auto config = bits::ReadBits(buf, pos, 4);
  if (!config) return common::Fail(config.error());
  ChannelConfig = static_cast<uint8_t>(*config);
  // Configuration 7 gives 8 channels, and 8 to 15 give -1, which is refused next.
  ChannelCount = detail::ChannelCountOf(ChannelConfig);
  if (ChannelCount < 0) {
    return common::Fail(common::Errorf("unsupported channel configuration (%d)", ChannelConfig));
  }

  // Explicit backward-compatible signalling of SBR or PS (14496-3 1.6.5.2):
  // the extension's frequency and the core object type follow.
  if (IsExtension(Type)) {
    // Type holds 5 or 29 up to here. It moves to ExtensionType, and the second object type read
    // below takes its place: SBR over AAC LC ends with ExtensionType 5 and Type 2.
    ExtensionType = Type;
    auto ext_rate = ReadSampleRate(buf, pos, reserved);
    if (!ext_rate) return common::Fail(ext_rate.error());
    if (*ext_rate < 0) return common::Fail(common::Errorf("invalid extension sample rate index: %d", reserved));
    ExtensionSampleRate = *ext_rate;

    auto core = bits::ReadBits(buf, pos, 5);
    if (!core) return common::Fail(core.error());
    Type = static_cast<ObjectType>(*core);
    // Only AAC LC may follow, so an extension inside an extension is refused too.
    if (Type != ObjectType::AACLC) return common::Fail(common::Errorf("unsupported object type: %d", Type));
  }

  // GASpecificConfig (14496-3 4.4.1).
  auto frame_length = bits::ReadFlag(buf, pos);
  if (!frame_length) return common::Fail(frame_length.error());
  FrameLengthFlag = *frame_length;
  auto depends = bits::ReadFlag(buf, pos);
  if (!depends) return common::Fail(depends.error());
  DependsOnCoreCoder = *depends;
  if (DependsOnCoreCoder) {
    auto delay = bits::ReadBits(buf, pos, 14);
    if (!delay) return common::Fail(delay.error());
    CoreCoderDelay = static_cast<uint16_t>(*delay);
  }
  auto extension = bits::ReadFlag(buf, pos);
  if (!extension) return common::Fail(extension.error());
  if (*extension) return common::Fail("extensionFlag is unsupported");
  return common::Ok();
}

int AudioSpecificConfig::MarshalSizeBits() const {
  int n = 0;
  if (IsExtension(ExtensionType)) {
    // The final 3 are the one-bit flags. SBR from 24000 to 48000 takes 5 + 4 + 4 + 4 + 5 + 3 = 25
    // bits, hence 4 bytes; PS from 50000 to 100000 takes 73 bits, hence 10 bytes.
    n = 5 + SampleRateBits(SampleRate) + 4 + SampleRateBits(ExtensionSampleRate) + 5 + 3;
  } else {
    n = 5 + SampleRateBits(SampleRate) + 4 + 3;
  }
  if (DependsOnCoreCoder) n += 14;
  return n;
}

common::Result<common::Bytes> AudioSpecificConfig::Marshal() const {
  common::Bytes out(static_cast<size_t>(MarshalSize()));
  int64_t pos = 0;
  if (auto ok = MarshalToBits(out, pos); !ok) return common::Fail(ok.error());
  return out;
}

common::Status AudioSpecificConfig::MarshalToBits(std::span<uint8_t> buf, int64_t& pos) const {
  // Check everything before writing, so that a failure leaves the buffer as
  // it was.
  const bool extension = IsExtension(ExtensionType);
  if (auto ok = detail::Fit("audioObjectType", static_cast<uint64_t>(Type), 5); !ok) return ok;
  if (auto ok = CheckSampleRate(SampleRate); !ok) return ok;
  if (extension) {
    if (auto ok = CheckSampleRate(ExtensionSampleRate); !ok) return ok;
  }
  int config = ChannelConfig;
  // A non-zero ChannelCount takes precedence over ChannelConfig: a count of 8 writes 7, whatever
  // ChannelConfig holds. With a count of 0, ChannelConfig is written as it stands if it fits in 4
  // bits.
  if (ChannelCount != 0) {
    config = detail::ChannelConfigOf(ChannelCount);
    if (config < 0) return common::Fail(common::Errorf("invalid channel count (%d)", ChannelCount));
  } else if (auto ok = detail::Fit("channelConfiguration", ChannelConfig, 4); !ok) {
    return ok;
  }
  // Without the flag the delay isn't written, so an oversized value does no harm and isn't
  // checked.
  if (DependsOnCoreCoder) {
    if (auto ok = detail::Fit("coreCoderDelay", CoreCoderDelay, 14); !ok) return ok;
  }

  // The extension type goes first and the core type only after the extension frequency, the order
  // in which UnmarshalFromPos expects them.
  bits::WriteBitsUnsafe(buf, pos, static_cast<uint64_t>(extension ? ExtensionType : Type), 5);
  WriteSampleRate(buf, pos, SampleRate);
  bits::WriteBitsUnsafe(buf, pos, static_cast<uint64_t>(config), 4);
  if (extension) {
    WriteSampleRate(buf, pos, ExtensionSampleRate);
    bits::WriteBitsUnsafe(buf, pos, static_cast<uint64_t>(Type), 5);
  }
  bits::WriteFlagUnsafe(buf, pos, FrameLengthFlag);
  bits::WriteFlagUnsafe(buf, pos, DependsOnCoreCoder);
  if (DependsOnCoreCoder) bits::WriteBitsUnsafe(buf, pos, CoreCoderDelay, 14);
  bits::WriteFlagUnsafe(buf, pos, false);  // extensionFlag
  return common::Ok();
}

}  // namespace pelkora::mpeg4audio
