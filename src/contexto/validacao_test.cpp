/*
 * Feeds validar_contexto hand-made collected data, first to check each refusal with its exact
 * text, then to compare a whole result as serialized JSON. The helper com adds a matching process
 * number by default, so a case fails on the number only when it sets one itself or asks for
 * another. The expected texts are written out again here, so a changed wording in the code shows
 * up as a failure.
 */
#include "src/contexto/validacao.h"

#include <gtest/gtest.h>

namespace lexoria {
namespace {

using Json = nlohmann::json;

const std::string kNumero = "0001234-56.2024.8.26.0100";
// The digits of kNumero alone, 20 of them.
const std::string kDigitos = "00012345620248260100";
const Json kPeca = {{"nome", "a.pdf"}, {"conteudo_base64", "JVBERi0="}};

// A null numero leaves numero_cnj out altogether; any other value replaces one given in extras.
DadosColetados com(std::initializer_list<std::pair<const std::string, Json>> extras,
                   Json numero = kNumero) {
  DadosColetados d(extras);
  if (!numero.is_null()) d["numero_cnj"] = numero;
  return d;
}

TEST(ValidarContexto, RecusasComSeusTextos) {
  const std::string numero = "O número do processo exibido no tribunal não corresponde à consulta solicitada.";
  const std::string sem_data = "Movimentação sem data ou texto; revise o roteiro do tribunal.";
  const std::string nada = "A consulta não trouxe dados nem documentos do processo.";
  const std::string sem_arquivo = "O tribunal devolveu um link, mas nenhum arquivo foi baixado.";
  struct Caso {
    DadosColetados dados;
    std::string pedido;
    std::string erro;
  };
  // A valid document goes with every number case, so that neither an empty result nor a bad
  // document can be the cause of the refusal.
  const Json pecas = Json::array({kPeca});
  // In the rows of 19 and 21 digits the page and the request agree, so only the length rule
  // refuses them. The unsigned number has 20 digits but is no JSON string and reads as empty. The
  // array with the number twice is not unwrapped, since only arrays of one element are.
  const std::vector<Caso> casos = {
      {com({{"pecas", pecas}}, nullptr), kNumero, numero},
      {com({{"pecas", pecas}}), "", numero},
      {com({{"pecas", pecas}}, "0001234-56.2024.8.26.010"), "0001234562024826010", numero},  // 19
      {com({{"pecas", pecas}}, kDigitos + "1"), kDigitos + "1", numero},                     // 21
      {com({{"pecas", pecas}}, Json::array({kNumero, kNumero})), kNumero, numero},
      {com({{"pecas", pecas}}, "0001234-56.2024.8.26.0101"), kNumero, numero},
      {com({{"pecas", pecas}}, 12345678901234567890u), kNumero, numero},
      {com({{"movimentacoes", "x"}}), kNumero, "Lista de movimentações inválida"},
      {com({{"movimentacoes", Json::array({Json{{"data", "31/12/2024"}, {"texto", "x"}}})}}), kNumero,
       "Movimentação sem as colunas data e texto"},
      {com({{"movimentacoes", Json::array({Json::array()})}}), kNumero, sem_data},
      {com({{"movimentacoes", Json::array({Json::array({"1/2/2024", "x"})})}}), kNumero, sem_data},
      {com({{"movimentacoes", Json::array({Json::array({"31/12/2024"})})}}), kNumero, sem_data},
      {com({{"movimentacoes", Json::array({Json::array({"31/12/2024", "  "})})}}), kNumero, sem_data},
      {com({{"pecas", Json::object()}}), kNumero, "Lista de PDFs inválida"},
      {com({{"pecas", Json::array({Json{{"conteudo_base64", ""}}})}}), kNumero, sem_arquivo},
      {com({{"pecas", Json::array({kPeca, Json{{"nome", "b"}}})}}), kNumero, sem_arquivo},
      {com({{"pecas", Json::array({"JVBERi0="})}}), kNumero, sem_arquivo},
      {com({{"pecas", Json::array()}}), kNumero, nada},
      {com({{"capa_vara", "   "}, {"movimentacoes", Json::array()}}), kNumero, nada},
  };
  for (const auto& c : casos) {
    // The parameter is taken by value, so c.dados is copied and can still be printed below.
    auto r = validar_contexto(c.dados, c.pedido);
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error().mensagem(), c.erro) << Json(c.dados).dump();
  }
}

TEST(ValidarContexto, MontaOResultadoNaFormaFixa) {
  // The shown number comes wrapped in an array and punctuated differently from kNumero; only its
  // digits have to match the request.
  DadosColetados dados = com(
      {{"capa_classe", Json::array({" Procedimento Comum "})},
       {"capa_assunto", "Dano moral"},
       {"capa_vara", "  "},
       {"capa_comarca", Json::array({"São Paulo", "x"})},  // two elements: no text
       {"outra_coisa", 1},
       {"movimentacoes",
        Json::array({Json::array({"31/12/2024", " Conclusos ", "m-1"}),
                     Json::array({"2024-12-31", "Juntada", nullptr}),
                     Json::array({"ab/cd/efgh", "Letras", "  "}),
                     Json::array({Json::array({"01/02/2024"}), "Dois", Json::array({"m-4"})}),
                     Json::array({"01/02/2024", "Duas colunas"})})},
       {"pecas", Json::array({kPeca})}},
      Json::array({"0001234.56-2024.8.26.0100"}));
  auto r = validar_contexto(std::move(dados), kDigitos);
  ASSERT_TRUE(r) << r.error().mensagem();
  // capa_vara is blank and capa_comarca has two elements, so neither appears in capa, and
  // outra_coisa is ignored. The ids show three outcomes: a text is kept, a blank text becomes "",
  // and a null or absent third column becomes null. The date ab/cd/efgh is turned round by
  // position like any other.
  EXPECT_EQ(r->dump(),
            R"({"capa":{"assunto":"Dano moral","classe":"Procedimento Comum"},)"
            R"("movimentacoes":[{"data":"2024-12-31","id":"m-1","texto":"Conclusos"},)"
            R"({"data":"2024-12-31","id":null,"texto":"Juntada"},)"
            R"({"data":"efgh-cd-ab","id":"","texto":"Letras"},)"
            R"({"data":"2024-02-01","id":"m-4","texto":"Dois"},)"
            R"({"data":"2024-02-01","id":null,"texto":"Duas colunas"}],)"
            R"("numero_cnj":"00012345620248260100","pecas":[{"conteudo_base64":"JVBERi0=","nome":"a.pdf"}]})");

  // One document and nothing else is enough; the requested text is kept as given.
  auto so_peca = validar_contexto(com({{"pecas", Json::array({kPeca})}}), " " + kNumero);
  ASSERT_TRUE(so_peca);
  // The parts without data are still present, as an empty object and an empty array.
  EXPECT_EQ((*so_peca)["capa"], Json::object());
  EXPECT_EQ((*so_peca)["movimentacoes"], Json::array());
  EXPECT_EQ((*so_peca)["numero_cnj"], " " + kNumero);
}

}  // namespace
}  // namespace lexoria
