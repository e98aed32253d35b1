/*
 * Checks how failures become results, by comparing whole results or exact byte counts. The first
 * test sends each FalhaPasso variant through resultado_da_falha with fixed instants instead of the
 * clock; the other two feed the builders texts at and beyond their byte limits.
 */
#include "src/motor/falha_passo.h"

#include <gtest/gtest.h>

namespace lexoria {
namespace {

using namespace std::chrono_literals;

TEST(ResultadoDaFalha, CadaVarianteViraSeuResultado) {
  // An arbitrary origin: the duration depends only on the distance from here to inicio +
  // decorrido.
  const InstanteJob inicio{};
  struct Caso {
    FalhaPasso falha;
    std::chrono::nanoseconds decorrido;
    ResultadoJob esperado;
  };
  Metricas interdicao;
  interdicao.duracao_ms = 2500;
  interdicao.interdicao_atingida = "nunca_url: logout";
  Metricas erro;
  erro.duracao_ms = 1;
  Metricas nao_cumpriu;
  nao_cumpriu.duracao_ms = 1999;
  nao_cumpriu.passo_que_quebrou = "Clicar:#buscar";
  // Durations round down to whole milliseconds: 2500 ms plus 999 us reports 2500, and one
  // nanosecond short of 2000 ms reports 1999.
  const std::vector<Caso> casos = {
      {Interdicao{"nunca_url: logout"}, 2500ms + 999us,
       {false, std::nullopt,
        "Passo abortado por interdição (nunca_url: logout). Nenhum ato foi praticado.",
        interdicao}},
      // A failure within the first millisecond still reports 1 ms.
      {base::Erro("Documento sem URL de download"), 400us,
       {false, std::nullopt, "Documento sem URL de download", erro}},
      {NaoCumpriu{"Clicar:#buscar", Senao::pedir_intervencao}, 1999ms + 999999ns,
       {false, std::nullopt, "passo Clicar:#buscar não se cumpriu (senao=PedirIntervencao)",
        nao_cumpriu}},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(resultado_da_falha(c.falha, inicio, inicio + c.decorrido), c.esperado);
  }
}

TEST(ResultadoInterdicao, CortaAMensagemInteiraEOTextoDasMetricas) {
  const std::string longo(130, 'x');
  const Metricas m = resultado_passo(InstanteJob{}, longo, InstanteJob{});
  // Start and end are the same instant, yet the duration is 1, not 0.
  EXPECT_EQ(m.duracao_ms, 1u);
  EXPECT_EQ(m.interdicao_atingida, std::string(120, 'x'));
  EXPECT_EQ(m.passos_executados, 0u);
  EXPECT_FALSE(m.passo_que_quebrou.has_value());
  const ResultadoJob r = resultado_interdicao(longo, m);
  // The message keeps all 130 bytes, since only the metrics have the 120-byte limit.
  EXPECT_EQ(r.erro, "Passo abortado por interdição (" + longo + "). Nenhum ato foi praticado.");

  // A very long refusal loses the closing sentence, not the rule.
  const std::string enorme = "nunca_url: " + std::string(2100, 'y');
  // The refusal alone has 2111 bytes, so the cut falls among the y's.
  const ResultadoJob cortado = resultado_interdicao(enorme, m);
  ASSERT_TRUE(cortado.erro.has_value());
  EXPECT_EQ(cortado.erro->size(), 2000u);
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(cortado.erro->rfind("Passo abortado por interdição (nunca_url: yyy", 0), 0u);
}

TEST(ResultadoErroPasso, CortaEmFronteiraDeCaractere) {
  struct Caso {
    std::string texto;
    std::size_t tamanho;
  };
  const std::string dois = "\xC3\xA9";  // é
  const std::vector<Caso> casos = {
      {std::string(2000, 'a'), 2000},
      {std::string(2000, 'a') + "b", 2000},
      // A two-byte character on bytes 1999 and 2000 goes whole.
      {std::string(1999, 'a') + dois, 1999},
      {"", 0},
  };
  for (const auto& c : casos) {
    const ResultadoJob r = resultado_erro_passo(c.texto, Metricas{});
    // Empty text still sets erro, to an empty string.
    ASSERT_TRUE(r.erro.has_value());
    EXPECT_EQ(r.erro->size(), c.tamanho);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.resultado.has_value());
  }
  // The interdiction text in the metrics is cut on a boundary too.
  const Metricas m = resultado_passo(InstanteJob{}, std::string(119, 'a') + dois);
  // The two-byte character fills bytes 120 and 121, so a cut at 120 would split it and the text
  // ends at 119.
  EXPECT_EQ(m.interdicao_atingida, std::string(119, 'a'));
}

}  // namespace
}  // namespace lexoria
