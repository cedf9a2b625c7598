// Fuzz target: what the recorder panel reads of its requests and of the
// configuration file. The input's first line chooses the reader ("s": a
// record settings body, "d": a duration, "f": a folder body, "r": a
// recorder action body, anything else: a configuration file's text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/dashboard/rec_folder.hpp"
#include "internal/dashboard/rec_settings.hpp"
#include "internal/dashboard/recorder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string_view kind = text.substr(0, nl);
  const std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  using namespace velm::dashboard;
  if (kind == "s") {
    if (auto r = decodeRecordSettings(rest)) {
      if (auto v = recordSettingsValues(*r)) (void)valuesText(*v);
    }
  } else if (kind == "d") {
    (void)parseRecDuration(rest, true);
  } else if (kind == "f") {
    if (auto f = decodeRecFolderRequest(rest)) (void)checkRecFolder(*f);
  } else if (kind == "r") {
    (void)decodeRecorderRequest(rest);
    (void)decodeRecordSwitchRequest(rest);
  } else {
    (void)recordPathInText(rest);
  }
  return 0;
}
