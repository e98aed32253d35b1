#include "src/motor/sondas.h"

#include <gtest/gtest.h>

#include "src/motor/aba_falsa_test_support.h"

namespace lexoria {
namespace {

using namespace std::chrono_literals;
using teste::AbaFalsa;

base::Resultado<void> esperar(std::shared_ptr<AbaFalsa> aba, std::string seletor,
                              std::chrono::milliseconds limite) {
  return teste::rodar<base::Resultado<void>>([&]() -> Tarefa<base::Resultado<void>> {
    co_return co_await esperar_seletor(aba, seletor, limite);
  });
}

TEST(EsperarSeletor, AchaOElementoQueApareceDepois) {
  auto aba = std::make_shared<AbaFalsa>();
  // The element shows up while the wait is polling.
  boost::asio::io_context io;
  std::optional<base::Resultado<void>> r;
  boost::asio::co_spawn(
      io, [&]() -> Tarefa<void> { r = co_await esperar_seletor(aba, "#lista", 5s); },
      boost::asio::detached);
  boost::asio::steady_timer aparece(io, 600ms);
  aparece.async_wait([&](auto) { aba->elementos["#lista"] = {{"x"}}; });
  const auto inicio = std::chrono::steady_clock::now();
  io.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
  EXPECT_GE(aba->buscas, 2);
}

TEST(EsperarSeletor, FalhaComOTextoDoLimite) {
  auto aba = std::make_shared<AbaFalsa>();
  auto r = esperar(aba, "#nunca", 600ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensagem(), "seletor #nunca não apareceu em 600ms");
  // Roughly one query per 250 ms.
  EXPECT_GE(aba->buscas, 2);
  EXPECT_LE(aba->buscas, 4);
}

TEST(EsperarSeletor, LimiteZeroFalhaSemConsultar) {
  auto aba = std::make_shared<AbaFalsa>();
  aba->elementos["#x"] = {{"x"}};
  auto r = esperar(aba, "#x", 0ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensagem(), "seletor #x não apareceu em 0ns");
  EXPECT_EQ(aba->buscas, 0);
}

TEST(EsperarSeletor, NaoAguardaAConsultaPresaNoPrazo) {
  auto aba = std::make_shared<AbaFalsa>();
  aba->demora_busca = 1500ms;
  boost::asio::io_context io;
  std::optional<base::Resultado<void>> r;
  int concluidas_no_fim = -1;
  boost::asio::co_spawn(
      io,
      [&]() -> Tarefa<void> {
        r = co_await esperar_seletor(aba, "#x", 200ms);
        concluidas_no_fim = aba->buscas_concluidas;
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(aba->buscas, 1);
  EXPECT_EQ(concluidas_no_fim, 0);
}

TEST(DuracaoCurta, FormaCurta) {
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> casos = {
      {10000ms, "10s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {0ms, "0ns"},
      {1ms, "1ms"},     {1050ms, "1.05s"}, {2001ms, "2.001s"}, {60000ms, "60s"},
  };
  for (const auto& [d, texto] : casos) EXPECT_EQ(duracao_curta(d), texto);
}

TEST(SondarClique, ValoresVaoComoLiteraisEORotuloDecideARegra) {
  // A selector that would break out of a spliced string stays one value.
  const std::string seletor = "a[title=\"x\"]'); alert(1); ('";
  auto aba = std::make_shared<AbaFalsa>();
  aba->elementos[seletor] = {{"", true}};
  Interdicoes r;
  r.nunca_clicar = {"#a\"b"};
  r.so_leitura = true;
  auto saida = teste::rodar<ResultadoPasso>([&]() -> Tarefa<ResultadoPasso> {
    co_return co_await sondar_clique(*aba, seletor, 0, r);
  });
  EXPECT_EQ(teste::descrever(saida),
            "Interdicao suspeito: elemento sem texto em formulário POST");
  ASSERT_EQ(aba->scripts.size(), 1u);
  EXPECT_EQ(teste::valor_no_script(aba->scripts[0], "nuncaClicar"), Json::array({"#a\"b"}));
}

struct AbaTorta : AbaFalsa {
  Tarefa<base::Resultado<Json>> avaliar(std::string) override { co_return Json("texto"); }
};

TEST(SondarClique, RespostaIlegivelEErro) {
  // A probe answering something other than an object cannot vouch for the element.
  AbaTorta torta;
  const Interdicoes r{.nunca_url = {"x"}};
  const std::string seletor = "a";
  auto saida = teste::rodar<ResultadoPasso>([&]() -> Tarefa<ResultadoPasso> {
    co_return co_await sondar_clique(torta, seletor, 0, r);
  });
  EXPECT_EQ(teste::descrever(saida), "Erro resposta inesperada da sonda de clique: \"texto\"");
}

}  // namespace
}  // namespace lexoria
