// Access to files linked into the executable by the build (cmake/embed.cmake).
//
//   VENDARA_DECLARE_EMBEDDED(font_sans);
//   std::string_view ttf = VENDARA_EMBEDDED(font_sans);
#pragma once
#include <string_view>

#define VENDARA_DECLARE_EMBEDDED(sym)                     \
  extern "C" const char vendara_embed_##sym##_begin[];    \
  extern "C" const char vendara_embed_##sym##_end[]

#define VENDARA_EMBEDDED(sym)                            \
  std::string_view(vendara_embed_##sym##_begin,          \
                   static_cast<size_t>(vendara_embed_##sym##_end - vendara_embed_##sym##_begin))
