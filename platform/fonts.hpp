// The system's fonts, for programs that draw text from a font file (the
// mosaic's labels, drawn by ffmpeg).
//
//   std::string file = platform::BoldSansFontFile();   // "" when none is found
#pragma once

#include <string>

namespace velm::platform {

// The file of a bold sans-serif face that the system has: on Linux what
// fontconfig matches for "DejaVu Sans:bold" (a bold sans of another family
// when DejaVu is missing); on Windows the first of arialbd.ttf,
// segoeuib.ttf, arial.ttf in %WINDIR%\Fonts. Empty when there is none. The
// lookup is made once per process.
[[nodiscard]] std::string BoldSansFontFile();

}  // namespace velm::platform
