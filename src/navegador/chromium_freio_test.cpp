// The network brake in a real Chromium: every source of requests in the
// court's browser is held, not only the court tab.
#include <httplib.h>

#include <gtest/gtest.h>

#include "src/navegador/chromium_test_support.h"
#include "src/navegador/freio.h"

namespace lexoria {
namespace {

using namespace teste;

// Collects the URLs the browser paused, on any session, beside the brake.
class Pausas {
 public:
  explicit Pausas(std::shared_ptr<Assinatura> eventos) : eventos_(std::move(eventos)) {}

  // Waits until a paused URL contains `trecho`.
  Tarefa<bool> esperar(std::string trecho, std::chrono::milliseconds limite) {
    auto fim = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fim) {
      for (const auto& u : urls_) {
        if (u.find(trecho) != std::string::npos) co_return true;
      }
      auto e = co_await eventos_->proximo();
      if (!e) co_return false;
      urls_.push_back(e->parametros["request"].value("url", ""));
    }
    co_return false;
  }

 private:
  std::shared_ptr<Assinatura> eventos_;
  std::vector<std::string> urls_;
};

struct Fonte {
  std::string nome;     // also the blocked path's last segment
  std::string pagina;   // where the tab goes first ("" stays)
  std::string gatilho;  // script run in the tab
};

std::vector<Fonte> fontes(const std::string& outro, const std::string& local_http) {
  return {
      {"direto", "/pagina", "fetch('/bloqueado/direto').then(() => 'passou', e => 'recusado')"},
      {"iframe", "/pagina",
       "document.body.insertAdjacentHTML('beforeend', '<iframe src=\"" + outro +
           "/bloqueado/iframe\"></iframe>'); 1"},
      {"popup", "/pagina", "window.open('" + outro + "/bloqueado/popup'); 1"},
      {"form", "/pagina",
       "document.body.insertAdjacentHTML('beforeend', '<form id=f method=post target=_blank action=\"" +
           outro + "/bloqueado/form\"><input name=a value=1></form>'); document.getElementById('f').submit(); 1"},
      {"worker", "/pagina", "new Worker('/worker.js'); 1"},
      {"sw", local_http + "/sw-pagina",
       "navigator.serviceWorker.register('/sw.js').then(() => 'registrado', e => 'erro ' + e.message)"},
  };
}

void rotas(httplib::Server& s) {
  auto html = [](const char* corpo) {
    return [corpo](const httplib::Request&, httplib::Response& res) { res.set_content(corpo, "text/html"); };
  };
  s.Get("/pagina", html("<!doctype html><body><p>tribunal</p></body>"));
  s.Get("/sw-pagina", html("<!doctype html><body><p>sw</p></body>"));
  s.Get("/livre", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.Get("/worker.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fetch('/bloqueado/worker').catch(() => {});", "text/javascript");
  });
  s.Get("/sw.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fetch('/bloqueado/sw').catch(() => {});", "text/javascript");
  });
  auto alvo = [](const httplib::Request&, httplib::Response& res) { res.set_content("alcançado", "text/plain"); };
  s.Get(R"(/bloqueado/.*)", alvo);
  s.Post(R"(/bloqueado/.*)", alvo);
}

TEST(FreioReal, SeguraTodaFonteDoNavegadorESoltaComDisable) {
  if (!chromium_disponivel()) GTEST_SKIP() << "chromium não instalado";
  PortalLocal portal(PortalLocal::Tipo::https);
  rotas(portal.servidor());
  portal.iniciar();
  // Service workers need a secure context without certificate errors:
  // plain http on localhost is one.
  PortalLocal local(PortalLocal::Tipo::http);
  rotas(local.servidor());
  local.iniciar();
  PastaTemporaria perfis("lexoria-freio");
  definir_ganchos_teste_chrome(ganchos_chromium_teste());

  rodar_coro([&]() -> Tarefa<void> {
    auto sessao = co_await subir_chrome(perfis.caminho() / "TJSP");
    CO_ASSERT(sessao.has_value());
    auto& aba = *sessao->aba;
    Pausas pausas(aba.conexao()->assinar({"Fetch.requestPaused"}, std::nullopt));
    const std::string origem = portal.origem("tribunal.test");

    std::vector<std::string> variantes;
    variantes.push_back("bloqueado");
    auto ligado = co_await aplicar_freio_de_rede(aba, variantes);
    CO_ASSERT(ligado.has_value());

    for (const auto& f : fontes(portal.origem("outro-site.test"), local.origem("localhost"))) {
      const std::string pagina = f.pagina.starts_with("/") ? origem + f.pagina : f.pagina;
      auto nav = co_await aba.navegar(pagina);
      EXPECT_TRUE(nav.has_value()) << f.nome << ": " << (nav ? "" : nav.error().mensagem());
      auto r = co_await aba.avaliar(f.gatilho);
      EXPECT_TRUE(r.has_value()) << f.nome;
      if (f.nome == "direto") EXPECT_EQ(r.value_or(Json()), "recusado");
      if (f.nome == "sw") EXPECT_EQ(r.value_or(Json()), "registrado");
      const bool pausado = co_await pausas.esperar("/bloqueado/" + f.nome, std::chrono::seconds(15));
      co_await pausa(std::chrono::milliseconds(300));
      EXPECT_TRUE(pausado) << f.nome << " was never paused by the brake";
      EXPECT_FALSE(portal.recebeu("/bloqueado/" + f.nome) || local.recebeu("/bloqueado/" + f.nome))
          << f.nome << " reached the portal";
    }

    // What matches no pattern passes untouched.
    CO_ASSERT((co_await aba.navegar(origem + "/pagina")).has_value());
    auto livre = co_await aba.avaliar("fetch('/livre').then(r => r.text())");
    EXPECT_EQ(livre.value_or(Json()), "ok");

    // Switched off, the same request goes out.
    variantes.clear();
    auto desligado = co_await aplicar_freio_de_rede(aba, variantes);
    CO_ASSERT(desligado.has_value());
    auto depois = co_await aba.avaliar("fetch('/bloqueado/depois').then(r => r.text(), e => 'recusado')");
    EXPECT_EQ(depois.value_or(Json()), "alcançado");
    EXPECT_TRUE(portal.recebeu("/bloqueado/depois"));
  });
  definir_ganchos_teste_chrome(std::nullopt);
}

}  // namespace
}  // namespace lexoria
