// The one translation unit that compiles stb's resampler and TrueType
// rasteriser (Debian's libstb-dev); the rest of the program includes their
// headers for the declarations only. Images are read and written by libpng
// and libjpeg (image_codecs.cpp).
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_TRUETYPE_IMPLEMENTATION

#include <stb/stb_image_resize.h>
#include <stb/stb_truetype.h>
