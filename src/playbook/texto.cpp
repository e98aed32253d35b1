#include "src/playbook/texto.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/texto.h"

namespace lexoria {

namespace {

// The second byte of the two-byte form of U+00E0..U+00FC, lead byte 0xC3,
// mapped to its ASCII letter; 0 where the character is kept (å, æ, ð, ñ, ÷,
// ø). Written out rather than derived from a decomposition table because only
// these letters fold: ñ must stay ñ and a combining mark must stay a mark.
constexpr char kDobra[0xBC - 0xA0 + 1] = {
    'a', 'a', 'a', 'a', 'a',  // U+00E0 à á â ã ä
    0,   0,                   // U+00E5 å, U+00E6 æ
    'c',                      // U+00E7 ç
    'e', 'e', 'e', 'e',       // U+00E8 è é ê ë
    'i', 'i', 'i', 'i',       // U+00EC ì í î ï
    0,   0,                   // U+00F0 ð, U+00F1 ñ
    'o', 'o', 'o', 'o', 'o',  // U+00F2 ò ó ô õ ö
    0,   0,                   // U+00F7 ÷, U+00F8 ø
    'u', 'u', 'u', 'u',       // U+00F9 ù ú û ü
};

}  // namespace

std::string minusculas(std::string_view texto) {
  // ICU reads an ill-formed sequence as U+FFFD: a stray byte becomes a
  // visible character instead of vanishing or throwing.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(texto.data(), static_cast<std::int32_t>(texto.size())));
  u.toLower(icu::Locale::getRoot());
  std::string saida;
  u.toUTF8String(saida);
  return saida;
}

std::string dobrar_acentos(std::string_view texto) {
  std::string saida;
  saida.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size(); ++i) {
    const auto byte = static_cast<unsigned char>(texto[i]);
    // 0xC3 is never a continuation byte, so a 0xC3 followed by 0xA0..0xBC is
    // always one of the characters of the table, whatever precedes it.
    if (byte == 0xC3 && i + 1 < texto.size()) {
      const auto segundo = static_cast<unsigned char>(texto[i + 1]);
      if (segundo >= 0xA0 && segundo <= 0xBC && kDobra[segundo - 0xA0] != 0) {
        saida.push_back(kDobra[segundo - 0xA0]);
        ++i;
        continue;
      }
    }
    saida.push_back(texto[i]);
  }
  return saida;
}

std::string normalizar_texto(std::string_view texto) {
  std::string juntado;
  juntado.reserve(texto.size());
  for (const std::string_view peca : base::dividir_em_espacos(texto)) {
    if (!juntado.empty()) {
      juntado.push_back(' ');
    }
    juntado.append(peca);
  }
  // Lower-casing the joined text as a whole lets ICU see a sigma's neighbours
  // and choose the final form at the end of a word.
  return dobrar_acentos(minusculas(juntado));
}

}  // namespace lexoria
