#include "src/playbook/interdicoes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lexoria {
namespace {

constexpr std::string_view kPermitido = "permitido";

std::string em_texto(const Veredito& v) {
  return v ? std::string(kPermitido) : v.error();
}

Interdicoes regras_tribunal() {
  Interdicoes r;
  r.nunca_clicar = {"#Protocolar", "button.assinar"};
  r.nunca_texto = {"Assinar", "Peticionar"};
  r.nunca_url = {"Peticionar", "PROTOCOLO/novo", "Petição Inicial"};
  return r;
}

TEST(Interdicoes, SemRegrasRecusaTudo) {
  Interdicoes vazia;
  vazia.so_leitura = true;  // a flag alone declares nothing
  const AlvoClique alvo{.seletor = "a.pdf", .texto = "Baixar"};
  EXPECT_EQ(em_texto(checar_url(vazia, "https://tj.jus.br/")),
            "playbook sem interdições declaradas");
  EXPECT_EQ(em_texto(checar_clique(vazia, alvo)),
            "playbook sem interdições declaradas");
  // Refused before the scheme is even looked at.
  EXPECT_EQ(em_texto(checar_url(vazia, "javascript:void(0)")),
            "playbook sem interdições declaradas");
  EXPECT_TRUE(variantes_nunca_url(vazia).empty());
}

TEST(ChecarUrl, Tabela) {
  const Interdicoes regras = regras_tribunal();
  struct Caso {
    std::string url;
    std::string esperado;
  };
  const Caso casos[] = {
      {"https://tj.jus.br/consulta?n=1", "permitido"},
      {"http://tj.jus.br/", "permitido"},
      // The scheme is read the way the browser reads it.
      {"HTTPS://TJ.JUS.BR/", "permitido"},
      {" \t h\ttT\nps://tj.jus.br/", "permitido"},
      {"\x01\u0085https://tj.jus.br/", "permitido"},
      {"/consulta", "esquema não é http/https: /consulta"},
      {"//tj.jus.br/x", "esquema não é http/https: //tj.jus.br/x"},
      {"http:/tj.jus.br", "esquema não é http/https: http:/tj.jus.br"},
      {"", "esquema não é http/https: "},
      {"data:text/html,<p>", "esquema não é http/https: data:text/html,<p>"},
      {"about:blank", "esquema não é http/https: about:blank"},
      {"file:///C:/x", "esquema não é http/https: file:///C:/x"},
      {" JaVa\tScript:alert(1)",
       "esquema não é http/https:  JaVa\tScript:alert(1)"},
      // The scheme test comes before the fragments.
      {"javascript:peticionar()",
       "esquema não é http/https: javascript:peticionar()"},
      // Fragments compare normalised: case, accents, blanks.
      {"https://tj.jus.br/PETICIONAR", "nunca_url: Peticionar"},
      {"https://tj.jus.br/protocolo/Novo?x", "nunca_url: PROTOCOLO/novo"},
      {"https://tj.jus.br/protocolo/lista", "permitido"},
      {"https://tj.jus.br/?q=peticao  inicial", "nunca_url: Petição Inicial"},
      // The first entry in list order wins, not the first in the URL.
      {"https://tj.jus.br/protocolo/novo/peticionar", "nunca_url: Peticionar"},
      // Percent escapes are decoded before the portal acts, so both forms
      // are held against the rules.
      {"https://tj.jus.br/%70eticionar", "nunca_url: Peticionar"},
      {"https://tj.jus.br/%50ETI%43IONAR", "nunca_url: Peticionar"},
      {"https://tj.jus.br/protocolo%2Fnovo", "nunca_url: PROTOCOLO/novo"},
      {"https://tj.jus.br/peti%C3%A7%C3%A3o%20inicial",
       "nunca_url: Petição Inicial"},
      // Invalid escapes stay as written and break nothing.
      {"https://tj.jus.br/%zz%7%", "permitido"},
      {"https://tj.jus.br/%zzpeticionar", "nunca_url: Peticionar"},
      {"https://tj.jus.br/%FF%70eticionar", "nunca_url: Peticionar"},
  };
  for (const Caso& caso : casos) {
    EXPECT_EQ(em_texto(checar_url(regras, caso.url)), caso.esperado)
        << caso.url;
  }
}

TEST(ChecarUrl, EntradaVaziaOuEmBrancoCasaComTudo) {
  for (const std::string entrada : {"", " \u00A0\t"}) {
    Interdicoes regras;
    regras.nunca_url = {entrada};
    EXPECT_EQ(em_texto(checar_url(regras, "https://tj.jus.br/")),
              "nunca_url: " + entrada);
    // The scheme still comes first.
    EXPECT_EQ(em_texto(checar_url(regras, "ftp://x")),
              "esquema não é http/https: ftp://x");
  }
}

TEST(ChecarClique, Tabela) {
  struct Caso {
    AlvoClique alvo;
    bool so_leitura;
    std::string esperado;
  };
  const Caso casos[] = {
      {{.seletor = "a.pdf", .texto = "Baixar documento"}, false, "permitido"},
      // What the page matched wins, with its first entry, even when the
      // step's selector names no rule.
      {{.seletor = "a.pdf", .texto = "Baixar", .casou = {"#x", "#y"}},
       false,
       "nunca_clicar: #x"},
      {{.seletor = "#protocolar", .casou = {"#y"}}, false, "nunca_clicar: #y"},
      // The selector must equal an entry after normalising, not contain it.
      {{.seletor = "#PROTOCOLAR", .texto = "Ver"}, false,
       "nunca_clicar: #Protocolar"},
      {{.seletor = " button.assinar\u00A0", .texto = "Ver"}, false,
       "nunca_clicar: button.assinar"},
      {{.seletor = "div button.assinar", .texto = "Ver"}, false, "permitido"},
      // A selector rule fires before any text rule.
      {{.seletor = "button.assinar", .texto = "Assinar"}, false,
       "nunca_clicar: button.assinar"},
      {{.seletor = "button", .texto = "ASSINAR documento"}, false,
       "nunca_texto: Assinar"},
      // Entries are tried in list order.
      {{.seletor = "button", .texto = "peticionar e assinar"}, false,
       "nunca_texto: Assinar"},
      {{.seletor = "button", .texto = "Petici\u00A0onar"}, false, "permitido"},
      // Text rules apply only to elements with text; so_leitura only to
      // those without.
      {{.seletor = "button", .texto = "Baixar"}, true, "permitido"},
      {{.seletor = "button", .texto = " \u00A0 "}, false, "permitido"},
      {{.seletor = "button", .texto = "", .form_post = true}, false,
       "permitido"},
      {{.seletor = "button", .texto = "", .form_post = true}, true,
       "suspeito: elemento sem texto em formulário POST"},
      {{.seletor = "button", .texto = "\t\n", .form_post = false}, true,
       "suspeito: elemento sem rótulo legível"},
  };
  for (const Caso& caso : casos) {
    Interdicoes regras = regras_tribunal();
    regras.so_leitura = caso.so_leitura;
    EXPECT_EQ(em_texto(checar_clique(regras, caso.alvo)), caso.esperado)
        << caso.alvo.seletor << " / " << caso.alvo.texto;
  }
}

TEST(ChecarClique, EntradasVaziasFalhamFechadas) {
  Interdicoes regras;
  regras.nunca_texto = {"  "};
  EXPECT_EQ(em_texto(checar_clique(regras, {.seletor = "a", .texto = "x"})),
            "nunca_texto:   ");
  EXPECT_EQ(em_texto(checar_clique(regras, {.seletor = "a", .texto = " "})),
            "permitido");

  // An empty selector rule refuses a step written with an empty selector.
  regras.nunca_clicar = {""};
  EXPECT_EQ(em_texto(checar_clique(regras, {.seletor = " ", .texto = "x"})),
            "nunca_clicar: ");
}

TEST(VariantesNuncaUrl, MinusculaAntesDoOriginal) {
  Interdicoes regras;
  regras.nunca_url = {"Peticionar", "protocolo", "", "AÇÃO Final", " İ "};
  const std::vector<std::string> esperado = {
      "peticionar", "Peticionar", "protocolo", "",
      "ação final", "AÇÃO Final", " i\u0307 ", " İ "};
  EXPECT_EQ(variantes_nunca_url(regras), esperado);
}

}  // namespace
}  // namespace lexoria
