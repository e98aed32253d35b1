#include "src/playbook/texto.h"

#include <gtest/gtest.h>

#include <string>

namespace lexoria {
namespace {

TEST(NormalizarTexto, Tabela) {
  struct Caso {
    std::string entrada;
    std::string esperado;
  };
  const Caso casos[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"  Consultar   Processo  ", "consultar processo"},
      // No-break, ideographic and the other White_Space characters are blanks.
      {"a\u00A0b", "a b"},
      {"a\u3000b", "a b"},
      {"a\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205F\v\fb", "a b"},
      // Zero-width space and information separators are not White_Space.
      {"a\u200Bb", "a\u200Bb"},
      {"a\x1C" "b", "a\x1C" "b"},
      // Sigma is final at the end of a word, also before a blank.
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ\u00A0ΣΟΦΟΣ", "οδος σοφος"},
      // Full mapping: capital I with dot keeps its dot as a combining mark.
      {"İNDICE", "i\u0307ndice"},
      {"AÇÃO ÉTICA Índice ÔNUS ÜBER", "acao etica indice onus uber"},
      {"PETIÇÃO  Eletrônica", "peticao eletronica"},
      // Letters outside the Portuguese table keep their marks.
      {"ÑANDU Ångström ÆØ", "ñandu ångstrom æø"},
      // A combining accent is a separate character and is not removed.
      {"E\u0301tica", "e\u0301tica"},
      // Ill-formed input is read as U+FFFD rather than dropped.
      {"a\xFF" "b", "a\uFFFDb"},
  };
  for (const Caso& caso : casos) {
    EXPECT_EQ(normalizar_texto(caso.entrada), caso.esperado) << caso.entrada;
  }
}

TEST(DobrarAcentos, TodaAFaixaLatina) {
  EXPECT_EQ(dobrar_acentos("àáâãäåæçèéêëìíîïðñòóôõö÷øùúûü"),
            "aaaaaåæceeeeiiiiðñooooo÷øuuuu");
  // Outside the range, capitals and combining marks pass untouched.
  EXPECT_EQ(dobrar_acentos("ýþÿ ÁÇ e\u0301 ą"), "ýþÿ ÁÇ e\u0301 ą");
  // A lone lead byte at the end is not read past.
  EXPECT_EQ(dobrar_acentos("a\xC3"), "a\xC3");
}

TEST(Minusculas, MapeamentoCompletoSemOutrosPassos) {
  EXPECT_EQ(minusculas(" AÇÃO  İ "), " ação  i\u0307 ");
  EXPECT_EQ(minusculas("ΟΔΟΣ"), "οδος");
}

}  // namespace
}  // namespace lexoria
