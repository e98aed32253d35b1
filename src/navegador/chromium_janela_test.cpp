// The one headful run: a visible window on a court profile under Xvfb, and a
// second start on the same profile failing fast.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/principal/exigir.h"

#include "base/processo.h"
#include "src/navegador/chromium_test_support.h"

namespace lexoria {
namespace {

using namespace teste;

// A private X server; its display number is read back through -displayfd.
class Xvfb {
 public:
  // The display name stays empty when the binary is missing, the start fails or no number arrives.
  // The caller tests for an empty name instead of catching an error.
  Xvfb() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    auto p = base::ProcessoFilho::iniciar(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
        base::DestinoSaida::tubo, base::DestinoSaida::descartar);
    if (!p) return;
    processo_.emplace(std::move(*p));
    std::string numero;
    // The read blocks until the server has written its number, which it does once it can take
    // clients, so no separate wait is needed. End of file also ends the loop. Output of "99" and a
    // newline becomes ":99".
    char c;
    while (::read(processo_->fd_saida(), &c, 1) == 1 && c != '\n') numero += c;
    if (!numero.empty()) display_ = ":" + numero;
  }
  ~Xvfb() {
    if (processo_) {
      (void)processo_->sinalizar(SIGTERM);
      (void)processo_->esperar();
    }
  }
  const std::string& display() const { return display_; }

 private:
  std::optional<base::ProcessoFilho> processo_;
  std::string display_;
};

TEST(JanelaReal, JanelaVisivelNoPerfilESegundaSubidaFalhaLogo) {
  LEXORIA_EXIGIR(chromium_disponivel(), "chromium não instalado");
  Xvfb x;
  LEXORIA_EXIGIR(!x.display().empty(), "Xvfb indisponível");
  const char* anterior = getenv("DISPLAY");
  // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards the
  // pointer serves just to tell an unset variable from an empty one.
  std::string display_anterior = anterior ? anterior : "";
  setenv("DISPLAY", x.display().c_str(), 1);

  auto ganchos = ganchos_chromium_teste();
  // Dropping the headless switch makes the browser open a window on the private display. The other
  // test switches stay.
  std::erase_if(ganchos.argumentos_extras, [](const std::string& a) { return a.starts_with("--headless"); });
  definir_ganchos_teste_chrome(ganchos);
  PastaTemporaria perfis("lexoria-janela");
  const auto perfil = perfis.caminho() / "TJSP";

  rodar_coro([&]() -> Tarefa<void> {
    auto sessao = co_await subir_chrome(perfil);
    EXPECT_TRUE(sessao.has_value()) << (sessao ? "" : sessao.error().cadeia());
    CO_ASSERT(sessao.has_value());
    for (const auto& a : sessao->navegador->linha_de_comando()) {
      EXPECT_EQ(a.find("headless"), std::string::npos) << a;
    }
    auto& aba = *sessao->aba;
    Json alvo = {{"targetId", aba.id_alvo()}};
    // The command goes to the browser's own session, not the tab's, so the target has to be named
    // in the parameters.
    auto janela = co_await aba.conexao()->comando("Browser.getWindowForTarget", std::move(alvo));
    CO_ASSERT(janela.has_value());
    EXPECT_EQ((*janela)["bounds"].value("windowState", ""), "normal");
    EXPECT_GT((*janela)["bounds"].value("width", 0), 0);
    auto visivel = co_await aba.avaliar("document.visibilityState");
    EXPECT_EQ(visivel.value_or(Json()), "visible");

    auto antes = std::chrono::steady_clock::now();
    // The first session is still open here and holds the profile. The 20-second bound below is
    // well under the default launch limit of 60 seconds, so a start that merely timed out would
    // fail it.
    auto segunda = co_await subir_chrome(perfil);
    const auto passou = std::chrono::steady_clock::now() - antes;
    CO_ASSERT(!segunda.has_value());
    EXPECT_EQ(segunda.error().mensagem(), "não consegui subir o Chrome — está instalado?");
    EXPECT_LT(passou, std::chrono::seconds(20)) << "the second start waited for the launch limit";
    // The first window is unharmed.
    auto titulo = co_await aba.avaliar("1 + 1");
    EXPECT_EQ(titulo.value_or(Json()), 2);
    { SessaoChrome fim = std::move(*sessao); }
  });
  // CO_ASSERT leaves just the coroutine, so this cleanup also runs after a failed check inside the
  // body.
  definir_ganchos_teste_chrome(std::nullopt);
  if (anterior) {
    setenv("DISPLAY", display_anterior.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace lexoria
