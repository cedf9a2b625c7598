/*
 * Asks fontconfig for the best match to a pattern and keeps its path only if that is a regular
 * file. The first call does the lookup under a once flag; later calls return the stored result,
 * even an empty one.
 */
#include "platform/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <sys/stat.h>

#include <mutex>

namespace velm::platform {

namespace {

// fontconfig's best match for the pattern, when that is a readable file.
std::string matchFont(const char* pattern) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return {};
  std::string file;
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
  if (pat != nullptr) {
    // Both substitutions must precede FcFontMatch: they apply the configuration's rules and fill
    // in defaults.
    FcConfigSubstitute(config, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pat, &result);
    if (match != nullptr) {
      FcChar8* path = nullptr;
      if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path != nullptr) {
        struct stat st {};
        const char* p = reinterpret_cast<const char*>(path);
        // path points into match, so it is copied before match is destroyed.
        if (::stat(p, &st) == 0 && S_ISREG(st.st_mode)) file = p;
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pat);
  }
  FcConfigDestroy(config);
  return file;
}

}  // namespace

std::string BoldSansFontFile() {
  static std::once_flag once;
  static std::string file;
  std::call_once(once, [] { file = matchFont("DejaVu Sans:bold"); });
  return file;
}

}  // namespace velm::platform
