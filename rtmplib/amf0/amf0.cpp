#include "rtmplib/amf0/amf0.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "common/format.hpp"

namespace marvoth::amf0 {

namespace {

const common::ErrorKind ErrTooShort{"buffer is too short"};

uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// --- decoding -----------------------------------------------------------

class Decoder {
 public:
  explicit Decoder(common::ByteView b) : buf_(b) {}

  bool AtEnd() const { return pos_ == buf_.size(); }

  common::Status DecodeValue(Value& out, int depth) {
    if (++values_ > MaxValues) return common::Fail(common::Sprintf("more than %d AMF0 values", MaxValues));
    if (Left() < 1) return common::Fail(ErrTooShort);
    const uint8_t marker = buf_[pos_++];
    switch (marker) {
      case markerNumber: {
        if (Left() < 8) return common::Fail(ErrTooShort);
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | buf_[pos_ + i];
        pos_ += 8;
        out = std::bit_cast<double>(bits);
        return common::Ok();
      }
      case markerBoolean:
        if (Left() < 1) return common::Fail(ErrTooShort);
        out = buf_[pos_++] != 0;
        return common::Ok();
      case markerString: {
        std::string s;
        if (auto ok = DecodeString(s); !ok) return ok;
        out = std::move(s);
        return common::Ok();
      }
      case markerObject: {
        Object o;
        if (auto ok = DecodeEntries(o, depth + 1); !ok) return ok;
        out = std::move(o);
        return common::Ok();
      }
      case markerNull:
        out = Null{};
        return common::Ok();
      case markerUndefined:
        out = Undefined{};
        return common::Ok();
      case markerECMAArray: {
        // The announced count is not used: the entries end with the object
        // end marker, as in an object.
        if (Left() < 4) return common::Fail(ErrTooShort);
        pos_ += 4;
        ECMAArray a;
        if (auto ok = DecodeEntries(a, depth + 1); !ok) return ok;
        out = std::move(a);
        return common::Ok();
      }
      case markerStrictArray: {
        if (Left() < 4) return common::Fail(ErrTooShort);
        const uint32_t count = BE32(&buf_[pos_]);
        pos_ += 4;
        if (depth + 1 > MaxDepth) return TooDeep();
        // Every value takes at least one byte: a count above the bytes left
        // cannot be satisfied, and nothing is reserved for it.
        if (count > Left()) return common::Fail(ErrTooShort);
        StrictArray a;
        a.reserve(std::min<size_t>(count, MaxValues));
        for (uint32_t i = 0; i < count; ++i) {
          Value v;
          if (auto ok = DecodeValue(v, depth + 1); !ok) return ok;
          a.push_back(std::move(v));
        }
        out = std::move(a);
        return common::Ok();
      }
      default:
        return common::Fail(common::Sprintf("unsupported marker 0x%.2x", marker));
    }
  }

 private:
  size_t Left() const { return buf_.size() - pos_; }

  static common::Status TooDeep() {
    return common::Fail(common::Sprintf("AMF0 values nested deeper than %d levels", MaxDepth));
  }

  common::Status DecodeString(std::string& s) {
    if (Left() < 2) return common::Fail(ErrTooShort);
    const uint16_t n = BE16(&buf_[pos_]);
    pos_ += 2;
    if (Left() < n) return common::Fail(ErrTooShort);
    s.assign(reinterpret_cast<const char*>(&buf_[pos_]), n);
    pos_ += n;
    return common::Ok();
  }

  common::Status DecodeEntries(Entries& entries, int depth) {
    if (depth > MaxDepth) return TooDeep();
    while (true) {
      if (Left() < 2) return common::Fail(ErrTooShort);
      const uint16_t keyLen = BE16(&buf_[pos_]);
      if (keyLen == 0) {
        pos_ += 2;
        if (Left() < 1) return common::Fail(ErrTooShort);
        if (buf_[pos_] != markerObjectEnd) return common::Fail("object end not found");
        ++pos_;
        return common::Ok();
      }
      ObjectEntry e;
      if (auto ok = DecodeString(e.Key); !ok) return ok;
      if (auto ok = DecodeValue(e.Value, depth); !ok) return ok;
      entries.push_back(std::move(e));
    }
  }

  common::ByteView buf_;
  size_t pos_ = 0;
  size_t values_ = 0;
};

// --- encoding -----------------------------------------------------------

common::Result<size_t> SizeOf(const Value& v);

common::Status CheckString(const std::string& s) {
  if (s.size() > 0xFFFF) return common::Fail(common::Sprintf("string too long (%d bytes)", s.size()));
  return common::Ok();
}

common::Result<size_t> SizeOfEntries(const Entries& entries) {
  size_t n = 0;
  for (const auto& e : entries) {
    if (auto ok = CheckString(e.Key); !ok) return common::Fail(ok.error());
    auto vs = SizeOf(e.Value);
    if (!vs) return vs;
    n += 2 + e.Key.size() + *vs;
  }
  return n;
}

common::Result<size_t> SizeOf(const Value& v) {
  return std::visit(
      [](const auto& x) -> common::Result<size_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          return size_t{9};
        } else if constexpr (std::is_same_v<T, bool>) {
          return size_t{2};
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (auto ok = CheckString(x); !ok) return common::Fail(ok.error());
          return 3 + x.size();
        } else if constexpr (std::is_same_v<T, Null> || std::is_same_v<T, Undefined>) {
          return size_t{1};
        } else if constexpr (std::is_same_v<T, Object>) {
          auto n = SizeOfEntries(x);
          if (!n) return n;
          return 1 + *n + 3;
        } else if constexpr (std::is_same_v<T, ECMAArray>) {
          auto n = SizeOfEntries(x);
          if (!n) return n;
          return 5 + *n + 3;
        } else {
          size_t n = 5;
          for (const auto& item : x) {
            auto s = SizeOf(item);
            if (!s) return s;
            n += *s;
          }
          return n;
        }
      },
      static_cast<const ValueVariant&>(v));
}

class Encoder {
 public:
  explicit Encoder(uint8_t* p) : p_(p) {}
  size_t Written(const uint8_t* start) const { return static_cast<size_t>(p_ - start); }

  void Put8(uint8_t v) { *p_++ = v; }
  void Put16(uint16_t v) {
    Put8(static_cast<uint8_t>(v >> 8));
    Put8(static_cast<uint8_t>(v));
  }
  void Put32(uint32_t v) {
    Put16(static_cast<uint16_t>(v >> 16));
    Put16(static_cast<uint16_t>(v));
  }
  void PutRaw(std::string_view s) {
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

  void PutEntries(const Entries& entries) {
    for (const auto& e : entries) {
      Put16(static_cast<uint16_t>(e.Key.size()));
      PutRaw(e.Key);
      PutValue(e.Value);
    }
    Put16(0);
    Put8(markerObjectEnd);
  }

  void PutValue(const Value& v) {
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, double>) {
            Put8(markerNumber);
            const auto bits = std::bit_cast<uint64_t>(x);
            Put32(static_cast<uint32_t>(bits >> 32));
            Put32(static_cast<uint32_t>(bits));
          } else if constexpr (std::is_same_v<T, bool>) {
            Put8(markerBoolean);
            Put8(x ? 1 : 0);
          } else if constexpr (std::is_same_v<T, std::string>) {
            Put8(markerString);
            Put16(static_cast<uint16_t>(x.size()));
            PutRaw(x);
          } else if constexpr (std::is_same_v<T, Null>) {
            Put8(markerNull);
          } else if constexpr (std::is_same_v<T, Undefined>) {
            Put8(markerUndefined);
          } else if constexpr (std::is_same_v<T, Object>) {
            Put8(markerObject);
            PutEntries(x);
          } else if constexpr (std::is_same_v<T, ECMAArray>) {
            Put8(markerECMAArray);
            Put32(static_cast<uint32_t>(x.size()));
            PutEntries(x);
          } else {
            Put8(markerStrictArray);
            Put32(static_cast<uint32_t>(x.size()));
            for (const auto& item : x) PutValue(item);
          }
        },
        static_cast<const ValueVariant&>(v));
  }

 private:
  uint8_t* p_;
};

// --- text ----------------------------------------------------------------

void AppendText(std::string& out, const Value& v);

void AppendEntries(std::string& out, const Entries& entries) {
  out += '[';
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ' ';
    first = false;
    out += '{';
    out += e.Key;
    out += ' ';
    AppendText(out, e.Value);
    out += '}';
  }
  out += ']';
}

void AppendText(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          out += common::Sprintf("%v", x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, Null>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, Undefined>) {
          out += "{}";
        } else if constexpr (std::is_same_v<T, Object> || std::is_same_v<T, ECMAArray>) {
          AppendEntries(out, x);
        } else {
          out += '[';
          bool first = true;
          for (const auto& item : x) {
            if (!first) out += ' ';
            first = false;
            AppendText(out, item);
          }
          out += ']';
        }
      },
      static_cast<const ValueVariant&>(v));
}

}  // namespace

const Value* Entries::Get(std::string_view key) const {
  for (const auto& e : *this) {
    if (e.Key == key) return &e.Value;
  }
  return nullptr;
}

std::optional<std::string_view> Entries::GetString(std::string_view key) const {
  const Value* v = Get(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return std::string_view(*s);
  return std::nullopt;
}

std::optional<double> Entries::GetFloat64(std::string_view key) const {
  const Value* v = Get(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* d = std::get_if<double>(v)) return *d;
  return std::nullopt;
}

std::string Value::String() const {
  std::string out;
  AppendText(out, *this);
  return out;
}

common::Result<size_t> Data::MarshalSize() const {
  size_t n = 0;
  for (const auto& v : *this) {
    auto s = SizeOf(v);
    if (!s) return s;
    n += *s;
  }
  return n;
}

size_t Data::MarshalTo(std::span<uint8_t> buf) const {
  Encoder enc(buf.data());
  for (const auto& v : *this) enc.PutValue(v);
  return enc.Written(buf.data());
}

common::Result<common::Bytes> Data::Marshal() const {
  auto size = MarshalSize();
  if (!size) return common::Fail(size.error());
  common::Bytes out(*size);
  MarshalTo(out);
  return out;
}

std::string Data::String() const {
  std::string out = "[";
  bool first = true;
  for (const auto& v : *this) {
    if (!first) out += ' ';
    first = false;
    AppendText(out, v);
  }
  out += ']';
  return out;
}

common::Result<Data> Unmarshal(common::ByteView buf) {
  Decoder dec(buf);
  Data out;
  while (!dec.AtEnd()) {
    Value v;
    if (auto ok = dec.DecodeValue(v, 0); !ok) return common::Fail(ok.error());
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace marvoth::amf0
