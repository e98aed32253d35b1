// Reading playbooks from reply text and from a job's parsed payload.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_writer.h"
#include "src/playbook/leitura.h"
#include "src/playbook/playbook_json.h"

namespace lexoria {
namespace {

// Folds a result into one string, "ok" or the error message, so one table column covers success
// and failure.
std::string resultado_texto(const std::string& json) {
  auto r = ler_playbook(json);
  return r ? "ok" : r.error().mensagem();
}

// The parser throws on malformed text and keeps one value per key, so broken documents must not be
// passed here and a repeated field is invisible to the reader. With the source text gone, these
// messages carry no line or column.
std::string resultado_valor(const std::string& json) {
  auto r = ler_playbook_valor(nlohmann::json::parse(json));
  return r ? "ok" : r.error().mensagem();
}

// A playbook around one step, so a table can vary the step alone.
std::string com_passo(const std::string& passo) {
  // The text before the step is 58 characters long, so the step begins at column 59. Changing this
  // wrapper shifts the columns the table expects.
  return R"({"tribunal":"tjsp","versao":1,"fluxos":{"abrir_processo":[)" + passo + "]}}";
}

// Pins the exact message of both readers for each document. They are listed apart because the two
// can describe one fault differently: a null `senao` is "expected value" in text but "invalid
// type: null" once parsed.
TEST(LerPlaybook, RegrasDosRegistros) {
  struct Caso {
    std::string json;
    std::string texto;  // "ok", or the text flavour's error
    std::string valor;  // "ok", or the parsed-value flavour's error; "-" when not JSON
  };
  // The names follow the order of the `variantes` table for Acao, so adding or moving an action
  // changes this string.
  const std::string acoes =
      "one of `navegar`, `clicar`, `digitar`, `esperar`, `extrair`, `baixar`, `pdpj`";
  // Columns tell where the text reader stopped. In `{"acao":"Navegar"}` the brace is column 59,
  // the key 60 to 65, the colon 66 and the value 67 to 75, hence column 75; a missing `acao` is
  // noticed only at the closing brace, column 76. The u32 limit of `versao` is tried from both
  // sides: 4294967295 fits, 4294967296 does not. Null suits an optional field such as `teto_ms`,
  // but not `senao`, which must hold a value.
  const std::vector<Caso> casos = {
      {com_passo(R"({"acao":"navegar"})"), "ok", "ok"},
      {com_passo(R"({"acao":"esperar","senao":null})"),
       "expected value at line 1 column 85", "invalid type: null, expected string or map"},
      {com_passo(R"({"acao":"Navegar"})"), "unknown variant `Navegar`, expected " + acoes + " at line 1 column 75",
       "unknown variant `Navegar`, expected " + acoes},
      {com_passo(R"({"Acao":"navegar"})"), "missing field `acao` at line 1 column 76", "missing field `acao`"},
      {com_passo(R"({"acao":"clicar","senao":"desistir"})"),
       "unknown variant `desistir`, expected `cartografar` or `pedir_intervencao` at line 1 column 93",
       "unknown variant `desistir`, expected `cartografar` or `pedir_intervencao`"},
      {com_passo(R"({"acao":{"pdpj":null},"senao":{"pedir_intervencao":null}})"), "ok", "ok"},
      {com_passo(R"({"acao":{"pdpj":true}})"), "invalid type: boolean `true`, expected unit at line 1 column 78",
       "invalid type: boolean `true`, expected unit"},
      {com_passo(R"({"acao":["navegar"]})"), "expected value at line 1 column 67", "invalid type: sequence, expected string or map"},
      {com_passo(R"({"acao":{"navegar":null,"clicar":null}})"), "expected value at line 1 column 81",
       "invalid value: map, expected map with a single key"},
      {com_passo(R"({"seletor":null,"acao":"clicar","seletor":"#a"})"),
       "duplicate field `seletor` at line 1 column 99", "-"},
      {com_passo(R"({"acao":"esperar","teto_ms":0})"), "ok", "ok"},
      {com_passo(R"({"acao":"esperar","teto_ms":18446744073709551615})"), "ok", "ok"},
      {com_passo(R"({"acao":"esperar","teto_ms":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 88",
       "invalid value: integer `-1`, expected u64"},
      {com_passo(R"({"acao":"esperar","teto_ms":2.5})"),
       "invalid type: floating point `2.5`, expected u64 at line 1 column 89",
       "invalid type: floating point `2.5`, expected u64"},
      {com_passo(R"({"acao":"esperar","teto_ms":null,"url":null})"), "ok", "ok"},
      {com_passo("[]"), "invalid length 0, expected struct Passo with 9 elements at line 1 column 60",
       "invalid length 0, expected struct Passo with 9 elements"},
      {com_passo(R"(["digitar","#campo",null,"{{numero}}"])"), "ok", "ok"},
      {com_passo(R"({"acao":"navegar","url":5})"), "invalid type: integer `5`, expected a string at line 1 column 83",
       "invalid type: integer `5`, expected a string"},
      {R"({"tribunal":"t","versao":4294967295,"fluxos":{}})", "ok", "ok"},
      {R"({"tribunal":"t","versao":4294967296,"fluxos":{}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 35",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"tribunal":"t","versao":1.0,"fluxos":{}})", "invalid type: floating point `1.0`, expected u32 at line 1 column 28",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"versao":1,"fluxos":{}})", "missing field `tribunal` at line 1 column 24", "missing field `tribunal`"},
      {R"({"tribunal":null,"versao":1,"fluxos":{}})", "invalid type: null, expected a string at line 1 column 16",
       "invalid type: null, expected a string"},
      {R"({"tribunal":"t","versao":1,"fluxos":[]})", "invalid type: sequence, expected a map at line 1 column 36",
       "invalid type: sequence, expected a map"},
      {R"({"tribunal":"t","versao":1,"fluxos":{"a":{}}})", "invalid type: map, expected a sequence at line 1 column 41",
       "invalid type: map, expected a sequence"},
      {R"({"tribunal":"t","versao":1,"fluxos":{},"interdicoes":null})",
       "invalid type: null, expected struct Interdicoes at line 1 column 57", "invalid type: null, expected struct Interdicoes"},
      {R"({"tribunal":"t","versao":1,"fluxos":{},"interdicoes":[]})", "ok", "ok"},
      {R"({"tribunal":"t","versao":1,"fluxos":{},"interdicoes":{"nunca_url":null}})",
       "invalid type: null, expected a sequence at line 1 column 70", "invalid type: null, expected a sequence"},
      {R"({"tribunal":"t","versao":1,"fluxos":{},"interdicoes":{"so_leitura":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 68", "invalid type: integer `1`, expected a boolean"},
      {R"({"tribunal":"t","versao":1,"fluxos":{},"interdicoes":{"nunca_texto":["a",2]}})",
       "invalid type: integer `2`, expected a string at line 1 column 74", "invalid type: integer `2`, expected a string"},
      {R"(["t",1,{}])", "ok", "ok"},
      {R"(["t",1])", "invalid length 2, expected struct Playbook with 4 elements at line 1 column 7",
       "invalid length 2, expected struct Playbook with 4 elements"},
      {R"(["t",1,{},[],5])", "trailing characters at line 1 column 14", "invalid length 5, expected fewer elements in array"},
      {R"("t")", "invalid type: string \"t\", expected struct Playbook at line 1 column 3",
       "invalid type: string \"t\", expected struct Playbook"},
      {R"({"tribunal":"t","versao":1,"fluxos":{}} {})", "trailing characters at line 1 column 41", "-"},
      {R"({"tribunal":"t","versao":1,"fluxos":{})", "EOF while parsing an object at line 1 column 38", "-"},
      {"{\"tribunal\":\"t\",\n\"versao\":-3,\"fluxos\":{", "invalid value: integer `-3`, expected u32 at line 2 column 11", "-"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(resultado_texto(c.json), c.texto) << c.json;
    // A "-" marks documents the parser would throw on, and also the repeated `seletor`, which
    // parsing would merge away before the reader could object.
    if (c.valor != "-") EXPECT_EQ(resultado_valor(c.json), c.valor) << c.json;
  }
}

// A step with just its required field is accepted, and whatever is absent keeps the member
// initialisers of Passo and Interdicoes.
TEST(LerPlaybook, PassoSoComAcaoTomaOsPadroes) {
  auto p = ler_playbook(com_passo(R"({"acao":"baixar"})"));
  ASSERT_TRUE(p) << p.error().mensagem();
  const Passo& passo = p->fluxos.at("abrir_processo").at(0);
  EXPECT_EQ(passo, Passo{.acao = Acao::baixar});
  // The comparison above takes its defaults from Passo itself, so it would still hold if the
  // default of `senao` changed; this line pins the value.
  EXPECT_EQ(passo.senao, Senao::cartografar);
  EXPECT_EQ(p->interdicoes, Interdicoes{});
}

// Flow names are map keys, not record fields, so repeating one does not give the "duplicate field"
// error that a repeated `seletor` does.
TEST(LerPlaybook, FluxoRepetidoFicaComOUltimo) {
  auto p = ler_playbook(
      R"({"tribunal":"t","versao":2,"fluxos":{"f":[{"acao":"navegar"}],"f":[{"acao":"clicar"},{"acao":"esperar"}]}})");
  ASSERT_TRUE(p) << p.error().mensagem();
  ASSERT_EQ(p->fluxos.size(), 1u);
  // The second list replaces the first: appending would leave three steps, and keeping the first
  // would leave one.
  EXPECT_EQ(p->fluxos.at("f").size(), 2u);
  EXPECT_EQ(p->fluxos.at("f")[0].acao, Acao::clicar);
}

// The written text itself is not compared, so a change made alike in writer and readers would pass
// here.
TEST(LerPlaybook, EscritoELidoDeNovoDaOMesmoPlaybook) {
  // Values sit where a loss would show: `versao` is the largest u32, the empty `seletor` and zero
  // `teto_ms` must come back as present, the flow without steps must keep its key, and
  // `so_leitura` is the opposite of its default.
  Playbook original{
      .tribunal = "tjmg",
      .versao = 4294967295u,
      .fluxos = {{"abrir_processo",
                  {Passo{.acao = Acao::navegar, .url = "https://pje.tjmg.jus.br/{{numero}}"},
                   Passo{.acao = Acao::extrair, .seletor = "", .teto_ms = 0, .senao = Senao::pedir_intervencao,
                         .como = "texto", .destino = "partes"}}},
                 {"verificar_sessao", {}}},
      .interdicoes = {.nunca_clicar = {"#peticionar"}, .nunca_texto = {"Assinar"}, .nunca_url = {"/peticao"},
                      .so_leitura = true},
  };
  const std::string texto = base::escrever_json(original);
  auto lido = ler_playbook(texto);
  ASSERT_TRUE(lido) << lido.error().mensagem();
  EXPECT_EQ(*lido, original);
  auto valor = ler_playbook_valor(nlohmann::json::parse(texto));
  ASSERT_TRUE(valor);
  EXPECT_EQ(*valor, original);
}

}  // namespace
}  // namespace lexoria
