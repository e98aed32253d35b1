/*
 * Checks the text helpers against tables of byte strings and boundary code points, where a wrong
 * range or an off-by-one step would show. Each test stands alone and shares only kFffd, the
 * expected replacement character. The decoding table serves two functions at once, and the round
 * trip checks encoder and decoder against each other.
 */
#include "base/texto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// U+FFFD spelled out as bytes, so the expected values do not come from the encoder under test.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Texto, LossyDecodeReplacesEachMaximalInvalidSubpart) {
  struct Caso {
    std::string entrada;
    std::string esperado;
  };
  const std::vector<Caso> casos = {
      {"plain ação 日本 😀", "plain ação 日本 😀"},
      {"a\x80" "b", "a" + kFffd + "b"},                             // lone continuation
      {"\xC0\xAF", kFffd + kFffd},                                  // overlong lead is never valid
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},                      // E0 needs A0..BF next
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},                      // surrogate
      {"\xE2\x82", kFffd},                                          // truncated: one subpart
      {"\xE2\x82" "x", kFffd + "x"},
      {"\xF0\x9F\x98", kFffd},                                      // truncated 4-byte
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},          // past U+10FFFF
      {"\xF5\xFF", kFffd + kFffd},
      {"\xF1\x80\x80\xE1\x80\xC2", kFffd + kFffd + kFffd},          // Unicode's own example, shortened
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(decodificar_utf8_com_perdas(c.entrada), c.esperado) << c.entrada;
    // Lossy output is valid UTF-8, so it equals the input exactly when the input was valid; one
    // table therefore covers both functions.
    EXPECT_EQ(utf8_valido(c.entrada), c.entrada == c.esperado) << c.entrada;
  }
}

TEST(Texto, CodePointRoundTripAtEveryLengthBoundary) {
  // The values sit on both sides of each change of length: 7F takes one byte and 80 two, 7FF two
  // and 800 three, FFFF three and 10000 four.
  for (char32_t p : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000',
                     U'\U0010FFFF'}) {
    const std::string bytes = codificar_ponto(p);
    const PontoUtf8 lido = decodificar_ponto(bytes);
    EXPECT_TRUE(lido.valido);
    EXPECT_EQ(lido.ponto, p);
    EXPECT_EQ(lido.tamanho, bytes.size());
  }
  // A lone surrogate and the first value past the Unicode range cannot make the round trip; both
  // must come out as the replacement character.
  EXPECT_EQ(codificar_ponto(0xD800), kFffd);
  EXPECT_EQ(codificar_ponto(0x110000), kFffd);
}

TEST(Texto, WhiteSpaceSetSplitAndTrim) {
  for (char32_t p : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(e_espaco_unicode(p)) << std::hex << static_cast<unsigned>(p);
  }
  // Neighbours of the ranges and invisible characters that look like spaces but lack the property,
  // such as U+200B and U+FEFF.
  for (char32_t p : {0x08, 0x0E, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x2060, 0x41}) {
    EXPECT_FALSE(e_espaco_unicode(p)) << std::hex << static_cast<unsigned>(p);
  }

  // no-break space, ideographic space, zero-width space (kept), invalid byte (kept)
  const std::string texto = "\u00A0 um\tdois\u3000tr\u200Bes\n\xFF \u2028";
  EXPECT_EQ(dividir_em_espacos(texto),
            (std::vector<std::string_view>{"um", "dois", "tr\u200Bes", "\xFF"}));
  // Trimming touches only the ends: the tab, the ideographic space and the newline inside must
  // survive.
  EXPECT_EQ(aparar(texto), "um\tdois\u3000tr\u200Bes\n\xFF");
  EXPECT_EQ(aparar("\u200B x \u200B"), "\u200B x \u200B");
  EXPECT_EQ(aparar(" \u0085\r\n"), "");
  EXPECT_TRUE(dividir_em_espacos(" \t ").empty());
}

TEST(Texto, CutEndsOnACharacterBoundary) {
  struct Caso {
    std::string entrada;
    std::size_t limite;
    std::string esperado;
  };
  const std::string ao = "a\u00E7\u00E3o";  // a ç ã o: 1+2+2+1 bytes
  // The limit counts bytes, not characters: "ação" has four characters but needs a limit of 6 to
  // come back whole.
  const std::vector<Caso> casos = {
      {ao, 6, ao},            // fits exactly
      {ao, 5, "a\u00E7\u00E3"},
      {ao, 4, "a\u00E7"},     // would split ã
      {ao, 2, "a"},
      {ao, 0, ""},
      {"😀x", 3, ""},         // never a partial 4-byte character
      {"x😀", 4, "x"},
      {"ab\xFF\xFF" "cd", 3, "ab\xFF"},  // invalid bytes count one by one
  };
  for (const auto& c : casos) {
    EXPECT_EQ(cortar_texto(c.entrada, c.limite), c.esperado) << c.entrada << " " << c.limite;
  }
  // 1999 bytes plus the two of é make 2001, one over the limit, so the whole é goes and 1999 bytes
  // remain.
  const std::string longo(1999, 'x');
  EXPECT_EQ(cortar_texto(longo + "é", 2000), longo);
}

TEST(Texto, OnlyAsciiDigitsSurvive) {
  EXPECT_EQ(somente_digitos("0001234-56.2024.8.26.0100"), "00012345620248260100");
  // Arabic-Indic and fullwidth digits are other scripts' digits: dropped.
  EXPECT_EQ(somente_digitos("1\u0663\uFF145"), "15");
  EXPECT_EQ(somente_digitos(""), "");
}

}  // namespace
}  // namespace base
