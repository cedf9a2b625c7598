// A custom colour theme of the dashboard: one entry of the global list
// "appearanceThemes". Every field is a text: the id ("custom-" and 1 to 48 of
// a-z, 0-9 and "-"), the name shown, the built-in base it modifies ("light"
// or "dark") and four colours written "#" and six hexadecimal digits. The
// values are checked by validation, not while reading.
#pragma once

#include <string>

#include "internal/conf/fields.hpp"

namespace velm::conf {

#define VELM_APPEARANCE_THEME_FIELDS(SETTING, SECTION, INTERNAL) \
  SETTING(ID, "id", std::string, {})                             \
  SETTING(Name, "name", std::string, {})                         \
  SETTING(Base, "base", std::string, {})                         \
  SETTING(Background, "background", std::string, {})             \
  SETTING(Surface, "surface", std::string, {})                   \
  SETTING(Text, "text", std::string, {})                         \
  SETTING(Accent, "accent", std::string, {})

struct AppearanceTheme {
  VELM_CONF_RECORD(AppearanceTheme, VELM_APPEARANCE_THEME_FIELDS)
};

}  // namespace velm::conf
