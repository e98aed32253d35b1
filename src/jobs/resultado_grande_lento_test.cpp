// A result of tens of MB over a slow upload: the real work loop against the
// stand-in service, whose result route reads at 2 Mbit/s. It takes minutes
// of real time, so it runs in the normal build only.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/jobs/laco.h"
#include "tests/support/agente_api.h"
#include "base/tempo_virtual.h"

namespace lexoria {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(ResultadoGrande, QuarentaMbA2MbitPorSegundoEntreguesUmaVez) {
  constexpr std::size_t kTamanho = 40'000'000;
  constexpr std::uint64_t k2Mbit = 2'000'000 / 8;

  auto s = teste::ServicoLocal::iniciar();
  ASSERT_TRUE(s) << s.error().mensagem();
  auto servico = std::move(*s);
  servico->exigir_token("tok");
  auto agente = teste::AgenteApiLocal::instalar(*servico);
  servico->limitar_entrada("POST", agente->padrao("jobs/{id}/result"), k2Mbit);
  agente->enfileirar({{"id", 9}, {"tipo", "consulta"}, {"tribunal_codigo", "TJSP"}, {"payload", nullptr}});

  base::TempoVirtual tempo;
  std::vector<std::string> linhas;
  AmbienteLaco ambiente;
  ambiente.relogio = &tempo;
  ambiente.dormidor = &tempo;
  ambiente.imprimir = [&](std::string_view linha) { linhas.emplace_back(linha); };
  ambiente.executar = [](const ApiAgente&, RegistroSessoes&,
                         const JobRemoto&) -> base::Tarefa<SaidaJob> {
    ResultadoJob r;
    r.ok = true;
    r.resultado = {{"pecas", {{{"conteudo_base64", std::string(kTamanho, 'A')}}}}};
    r.metricas.duracao_ms = 1;
    co_return r;
  };
  ambiente.navegar = [](SessaoChrome&, std::string) -> base::Tarefa<base::Resultado<void>> {
    co_return base::Resultado<void>{};
  };
  ambiente.fechar = [](SessaoChrome&) -> base::Tarefa<base::Resultado<void>> {
    co_return base::Resultado<void>{};
  };

  asio::io_context io;
  bool terminou = false;
  // The agent's own client: 45 s for every other request, the result post
  // bounded by progress.
  asio::co_spawn(io,
                 [&]() -> base::Tarefa<void> {
                   co_await laco_de_trabalho(criar_cliente_jobs(agente->base_url(), "tok"),
                                             "/tmp/perfis", ambiente);
                   terminou = true;
                 },
                 asio::detached);
  const auto inicio = std::chrono::steady_clock::now();
  // Done once the loop pulls again, or as soon as it gives the result up.
  const bool puxou = tempo.rodar_ate(
      io,
      [&] {
        return !linhas.empty() ||
               servico->diario("GET", agente->padrao("jobs/next")).size() >= 2;
      },
      1h);
  const auto levou = std::chrono::steady_clock::now() - inicio;
  EXPECT_TRUE(puxou);
  EXPECT_EQ(linhas, std::vector<std::string>{});
  const auto entregas = agente->entregas();
  ASSERT_EQ(entregas.size(), 1u);
  EXPECT_EQ(entregas[0].id, "9");
  EXPECT_GT(entregas[0].corpo.size(), kTamanho);
  EXPECT_EQ(servico->diario("POST", "/api/v1/agent/jobs/9/result").size(), 1u);
  // The route's rate held: the upload took the link's time, far past the
  // 45 s that bound every request before.
  EXPECT_GE(levou, 150s);
  std::fprintf(stderr, "40 MB a 2 Mbit/s: %.1f s\n",
               std::chrono::duration<double>(levou).count());

  agente->revogar();
  EXPECT_TRUE(tempo.rodar_ate(io, [&] { return terminou; }, 1h));
  servico->parar();
}

}  // namespace
}  // namespace lexoria
