// Writing attribute lists of tag lines: name=value pairs joined by single
// commas, nothing else. Used by the playlist writers only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "hlslib/playlist/primitives/primitives.hpp"

namespace sundrel::playlist::detail {

class AttributeWriter {
 public:
  // Starts a tag line: appends the tag (colon included) to out.
  AttributeWriter(std::string& out, std::string_view tag) : out_(out) { out_ += tag; }
  // Ends the line.
  ~AttributeWriter() { out_ += '\n'; }
  AttributeWriter(const AttributeWriter&) = delete;
  AttributeWriter& operator=(const AttributeWriter&) = delete;

  void Raw(std::string_view name, std::string_view value) {
    Name(name);
    out_ += value;
  }
  void Quoted(std::string_view name, std::string_view value) {
    Name(name);
    out_ += '"';
    out_ += value;
    out_ += '"';
  }
  void Decimal(std::string_view name, int64_t v) { Raw(name, std::to_string(v)); }
  void Unsigned(std::string_view name, uint64_t v) { Raw(name, std::to_string(v)); }
  void Seconds(std::string_view name, std::chrono::nanoseconds d) { Raw(name, primitives::MarshalSeconds(d)); }

 private:
  void Name(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += name;
    out_ += '=';
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace sundrel::playlist::detail
