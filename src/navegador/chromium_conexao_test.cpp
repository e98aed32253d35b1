// A court's Chrome whose DevTools connection ends while it lives: it has lost
// its request interception with the connection, so it must be dead before a
// page of it can reach an interdicted address, and the session must say so.
#include <httplib.h>

#include <gtest/gtest.h>

#include "tests/principal/exigir.h"

#include "src/navegador/chromium_test_support.h"
#include "src/navegador/freio.h"
#include "src/navegador/processos.h"

namespace lexoria {
namespace {

using namespace teste;

struct Queda {
  const char* nome;
  // Ends the connection while the page polls.
  std::function<Tarefa<void>(SessaoChrome&)> derrubar;
};

std::vector<Queda> quedas() {
  return {
      {"mensagem acima do limite",
       [](SessaoChrome& s) -> Tarefa<void> {
         auto r = co_await s.aba->avaliar("'x'.repeat(2 * 1024 * 1024)");
         EXPECT_FALSE(r.has_value());
       }},
      {"conexão fechada",
       [](SessaoChrome& s) -> Tarefa<void> {
         s.navegador->conexao()->fechar();
         co_return;
       }},
  };
}

TEST(ConexaoPerdida, MataOChromeAntesQueAPaginaAlcanceOPortalESessaoMorre) {
  LEXORIA_EXIGIR(chromium_disponivel(), "chromium não instalado");
  PortalLocal portal(PortalLocal::Tipo::https);
  portal.servidor().Get("/pagina", [](const httplib::Request&, httplib::Response& res) {
    // Polls an interdicted address for as long as the page lives.
    res.set_content("<!doctype html><script>setInterval(() => fetch('/bloqueado/poll?' + Date.now())"
                    ".catch(() => {}), 10);</script>",
                    "text/html");
  });
  portal.servidor().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("alcançado", "text/plain");
  });
  portal.iniciar();
  PastaTemporaria perfis("lexoria-conexao");
  auto ganchos = ganchos_chromium_teste();
  ganchos.maximo_mensagem = 1024 * 1024;
  definir_ganchos_teste_chrome(ganchos);

  for (const auto& queda : quedas()) {
    rodar_coro([&]() -> Tarefa<void> {
      auto sessao = co_await subir_chrome(perfis.caminho() / queda.nome);
      CO_ASSERT(sessao.has_value());
      CO_ASSERT(sessao->pid.has_value());
      const std::uint32_t pid = *sessao->pid;
      std::vector<std::string> variantes = {"bloqueado"};
      CO_ASSERT((co_await aplicar_freio_de_rede(*sessao->aba, variantes)).has_value());
      CO_ASSERT((co_await sessao->aba->navegar(portal.origem("tribunal.test") + "/pagina")).has_value());
      co_await pausa(std::chrono::milliseconds(300));
      EXPECT_TRUE(sessao->viva());

      co_await queda.derrubar(*sessao);
      // The page would have polled some 250 times in this while.
      co_await pausa(std::chrono::milliseconds(2500));
      int chegaram = 0;
      for (const auto& p : portal.pedidos()) chegaram += p.caminho.starts_with("/bloqueado/");
      EXPECT_EQ(chegaram, 0) << queda.nome << ": polls reached the portal after the connection ended";
      EXPECT_FALSE(sessao->viva()) << queda.nome;
      EXPECT_FALSE(plataforma_processos().identidade(pid).has_value()) << queda.nome << ": Chrome still runs";
      // Dropping the dead session kills nothing more and leaves no id behind.
      { SessaoChrome fim = std::move(*sessao); }
      auto registrados = pids_registrados();
      EXPECT_EQ(std::find(registrados.begin(), registrados.end(), pid), registrados.end());
    });
  }
  definir_ganchos_teste_chrome(std::nullopt);
}

}  // namespace
}  // namespace lexoria
