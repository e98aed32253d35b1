/*
 * Pins down the failure record, the rounding of durations and the exact JSON text of a result. The
 * JSON is compared as whole strings, so a change in key order, spacing or null handling breaks
 * these tests.
 */
#include "src/registros/resultado.h"

#include <gtest/gtest.h>

#include "src/registros/resultado_json.h"

namespace lexoria {
namespace {

using namespace std::chrono_literals;

TEST(ResultadoFalhaJob, CortaOErroEPoeAsMetricasDeNadaCronometrado) {
  struct Caso {
    std::string erro;
    std::size_t tamanho;
  };
  // Characters are spelled as bytes because the limit counts bytes. Two-byte characters end
  // exactly at 2000. With a leading "a", three-byte ones end at 1 + 3 * 666 = 1999, and the next
  // would end at 2002, so the cut falls back to 1999.
  const std::string dois = "\xC3\xA9";      // é
  const std::string tres = "\xE2\x82\xAC";  // €
  std::string de_dois;
  while (de_dois.size() < 3000) de_dois += dois;
  std::string de_tres = "a";
  while (de_tres.size() < 3000) de_tres += tres;  // byte 2000 falls inside a character
  const std::vector<Caso> casos = {{de_dois, 2000}, {de_tres, 1999}, {"", 0}, {"falhou", 6}};
  for (const auto& c : casos) {
    const ResultadoJob r = resultado_falha_job(c.erro);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.resultado.has_value());
    ASSERT_TRUE(r.erro.has_value());  // present even when empty
    EXPECT_EQ(r.erro->size(), c.tamanho);
    // Comparing with a prefix of the input shows that the cut adds no marker of its own.
    EXPECT_EQ(*r.erro, c.erro.substr(0, c.tamanho));
    EXPECT_EQ(r.metricas, Metricas{});
    EXPECT_EQ(r.metricas.duracao_ms, 1u);
    EXPECT_EQ(r.metricas.modo, Modo::playbook);
  }
}

TEST(DuracaoMs, ArredondaParaBaixoENuncaEZero) {
  // The clock's epoch serves as the start, since only differences between instants count.
  const InstanteJob t0{};
  EXPECT_EQ(duracao_ms(t0, t0), 1u);
  EXPECT_EQ(duracao_ms(t0, t0 + 999us), 1u);
  EXPECT_EQ(duracao_ms(t0, t0 + 1999us), 1u);
  // 2000.999999 ms rounds down to 2000.
  EXPECT_EQ(duracao_ms(t0, t0 + 2s + 999999ns), 2000u);
  // An end before the start gives the floor, not a wrapped value.
  EXPECT_EQ(duracao_ms(t0 + 5ms, t0), 1u);
}

TEST(EscreverResultadoJob, TodaChaveNaOrdemEAusentesComoNull) {
  // A default record has no optional value set, so it shows each of them written as null instead
  // of being left out.
  ResultadoJob vazio;
  EXPECT_EQ(escrever_resultado_job(vazio),
            R"({"ok":false,"resultado":null,"erro":null,"metricas":{"duracao_ms":1,)"
            R"("modo":"playbook","passos_executados":0,"passo_que_quebrou":null,)"
            R"("pecas_baixadas":0,"bytes_baixados":0,"interdicao_atingida":null}})");

  ResultadoJob cheio;
  cheio.ok = true;
  // Collected data keeps its keys in byte order, whatever order they came in.
  cheio.resultado = nlohmann::json::parse(R"({"pecas":[],"capa_vara":["1ª Vara"],"Z":null})");
  // Values follow the declaration order of Metricas. The first and third are the largest 64-bit
  // and 32-bit unsigned integers, which must come out with all their digits.
  cheio.metricas = {18446744073709551615u, Modo::cartografia, 4294967295u, "Clicar:#x", 3,
                    31457280, "nunca_url: x"};
  EXPECT_EQ(escrever_resultado_job(cheio),
            R"({"ok":true,"resultado":{"Z":null,"capa_vara":["1ª Vara"],"pecas":[]},"erro":null,)"
            R"("metricas":{"duracao_ms":18446744073709551615,"modo":"cartografia",)"
            R"("passos_executados":4294967295,"passo_que_quebrou":"Clicar:#x",)"
            R"("pecas_baixadas":3,"bytes_baixados":31457280,"interdicao_atingida":"nunca_url: x"}})");

  // An empty error text is still present, so it is written as "" and not as null.
  EXPECT_EQ(escrever_resultado_job(resultado_falha_job("")),
            R"({"ok":false,"resultado":null,"erro":"","metricas":{"duracao_ms":1,)"
            R"("modo":"playbook","passos_executados":0,"passo_que_quebrou":null,)"
            R"("pecas_baixadas":0,"bytes_baixados":0,"interdicao_atingida":null}})");
}

}  // namespace
}  // namespace lexoria
