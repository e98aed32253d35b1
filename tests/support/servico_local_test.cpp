// The stand-in's own routing and journal, driven through the HTTP client.
#include <thread>

#include <gtest/gtest.h>

#include "base/http_cliente.h"
#include "tests/support/servico_local.h"

namespace {

using base::ClienteHttp;
using base::Requisicao;
using lexoria::teste::PedidoRecebido;
using lexoria::teste::RespostaLocal;
using lexoria::teste::ServicoLocal;

// Uses EXPECT because ASSERT returns without a value and cannot be used in a function that returns
// one. On failure the result is null, so each test asserts the pointer before using it.
std::unique_ptr<ServicoLocal> iniciar() {
  auto s = ServicoLocal::iniciar();
  EXPECT_TRUE(s) << s.error().mensagem();
  return s ? std::move(*s) : nullptr;
}

TEST(ServicoLocal, RotasCasamSegmentosEParametros) {
  auto servico = iniciar();
  ASSERT_TRUE(servico);
  servico->rota("POST", "/api/v1/agent/jobs/{id}/result",
                [](const PedidoRecebido& p) {
                  return RespostaLocal::json({{"id", *p.parametro("id")}});
                });
  ClienteHttp cliente;
  struct Caso {
    std::string metodo;
    std::string caminho;
    int status;
  };
  const Caso casos[] = {
      {"POST", "/api/v1/agent/jobs/-5/result", 200},
      {"POST", "/api/v1/agent/jobs/%2D5/result", 200},  // decoded before matching
      {"GET", "/api/v1/agent/jobs/-5/result", 404},      // other method
      {"POST", "/api/v1/agent/jobs//result", 404},       // empty parameter
      {"POST", "/api/v1/agent/jobs/5/result/x", 404},    // extra segment
      {"POST", "/api/v1/agent/jobs/5", 404},
  };
  for (const auto& c : casos) {
    // `get` only builds the request; the method is then overwritten so one loop can send both
    // verbs.
    auto req = Requisicao::get(servico->url(c.caminho));
    req.metodo = c.metodo;
    auto r = cliente.enviar(req);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(r->status, c.status) << c.metodo << " " << c.caminho;
    // Both matching cases, "-5" and "%2D5", must reach the handler as the same decoded value.
    if (c.status == 200) EXPECT_EQ(r->json().value()["id"], "-5");
  }
  // Unmatched requests are journaled too.
  EXPECT_EQ(servico->diario().size(), std::size(casos));
  // Requests go out one at a time, so index 1 is the second case. `alvo` keeps the encoding that
  // the parameter has lost.
  EXPECT_EQ(servico->diario().at(1).alvo, "/api/v1/agent/jobs/%2D5/result");

  // A later registration replaces the earlier one.
  servico->rota("POST", "/api/v1/agent/jobs/{id}/result",
                [](const PedidoRecebido&) { return RespostaLocal::json({}, 409); });
  auto r = cliente.enviar(Requisicao::post(servico->url("/api/v1/agent/jobs/1/result")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);

  servico->limpar_diario();
  EXPECT_TRUE(servico->diario().empty());
}

// One client shared by many threads, as the Drive engine shares it, against
// a service answering them concurrently.
TEST(ServicoLocal, ClienteCompartilhadoEntreThreads) {
  auto servico = iniciar();
  ASSERT_TRUE(servico);
  servico->exigir_token("t");
  servico->rota("GET", "/tree", [](const PedidoRecebido& p) {
    return RespostaLocal::json({{"path", *p.valor_consulta("path")}});
  });
  ClienteHttp cliente;
  constexpr int kThreads = 6, kPorThread = 25;
  // Threads only count successes here; the expectations run once, on the main thread.
  std::atomic<int> certos{0};
  {
    // Each `jthread` joins when the vector leaves this block, so the counter and journal are final
    // before they are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPorThread; ++i) {
          // The value is unique per thread and request, such as "3/7", so a reply delivered to the
          // wrong caller fails the comparison.
          std::string caminho = std::to_string(t) + "/" + std::to_string(i);
          auto req = Requisicao::get(servico->url("/tree")).com_token("t");
          req.consulta = {{"path", caminho}};
          auto r = cliente.enviar(req);
          if (r && r->status == 200 && r->json().value()["path"] == caminho) ++certos;
        }
      });
  }
  // 6 threads times 25 requests makes 150 correct replies.
  EXPECT_EQ(certos.load(), kThreads * kPorThread);
  // The journal must also hold exactly 150 entries, which would expose a request that was lost or
  // sent twice.
  EXPECT_EQ(servico->diario().size(), std::size_t{kThreads * kPorThread});
}

}  // namespace
