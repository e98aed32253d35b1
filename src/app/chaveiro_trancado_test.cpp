// A computer paired in a keyring that is still locked when the agent starts
// (a login where the keyring opens later): the agent counts as paired, says
// the keyring is locked, and starts its work once the keyring opens,
// without a restart. Real GNOME Keyring on a private bus.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/drive-core/src/testing/temp_files.h"
#include "src/app/aplicativo_falso.h"
#include "src/app/inicio.h"
#include "src/app/token.h"
#include "src/plataforma/secret_service_test_support.h"

namespace lexoria::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Registro {
 public:
  void anotar(std::string s) {
    std::lock_guard t(m_);
    linhas_.push_back(std::move(s));
  }
  int contar(const std::string& s) const {
    std::lock_guard t(m_);
    return static_cast<int>(std::count(linhas_.begin(), linhas_.end(), s));
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> linhas_;
};

template <class F>
bool esperar(F pronto, std::chrono::milliseconds limite) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    if (pronto()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pronto();
}

TEST(ChaveiroTrancado, TrabalhoComecaQuandoOChaveiroAbreEOPareamentoNuncaAparece) {
  EXIGIR_CHAVEIRO();
  auto* chaveiro = *plataforma::teste::chaveiro_compartilhado();
  drive_core::testing::TempDir dir{"chaveiro-trancado"};
  auto novo_armazem = [&] {
    return std::make_shared<ArmazemToken>(plataforma::cofre_do_sistema(),
                                          plataforma::protecao_com_chave(dir.path() / "chave"),
                                          dir.path() / "home");
  };
  ASSERT_TRUE(novo_armazem()->salvar("token-do-chaveiro"));
  // A fallback file from an older pairing must not stand in for it.
  drive_core::testing::write_file(dir.path() / "home" / ".lexoria-helper" / "device_token", "token-velho");
  ASSERT_TRUE(chaveiro->trancar());
  struct Destrancar {
    plataforma::teste::ChaveiroDeTeste* c;
    bool feito = false;
    ~Destrancar() {
      if (!feito) (void)c->destrancar();
    }
  } destrancar{chaveiro};

  // The agent as it starts at login: a store read for the first time.
  const auto armazem = novo_armazem();
  Registro r;
  AplicativoFalso app;
  ServicosInicio s;
  s.carregar_token = [armazem] { return armazem->lembrado().token; };
  s.reler_token = [armazem] { return armazem->ler(); };
  s.token_lembrado = [armazem] { return armazem->lembrado(); };
  s.iniciar_drive = [&](Aplicativo&, bool com_token) { r.anotar(com_token ? "drive com token" : "drive sem token"); };
  s.retomar_drive = [&](Aplicativo&) { r.anotar("retomar_drive"); };
  s.iniciar_motor = [&](Aplicativo&, std::string token) { r.anotar("motor " + token); };
  PassosCasca casca{
      .criar_bandeja = []() -> base::Resultado<void> { return {}; },
      .janela_visivel = [&](bool v) { r.anotar(v ? "janela visível" : "janela oculta"); },
      .espera_chaveiro_inicial = 50ms,
      .espera_chaveiro_maxima = 200ms,
  };
  ASSERT_TRUE(configurar_aplicativo(app, s, casca));

  // Paired all along: the pairing panel has nothing to show.
  EXPECT_EQ(r.contar("janela oculta"), 1);
  EXPECT_EQ(r.contar("drive sem token"), 1);
  EXPECT_TRUE(s.token_lembrado().pareado());
  ASSERT_TRUE(esperar([&] { return !app.notificacoes().empty(); }, 2s));
  EXPECT_EQ(app.notificacoes()[0],
            std::make_pair(std::string(TITULO_CHAVEIRO_TRANCADO), std::string(TEXTO_CHAVEIRO_TRANCADO)));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(r.contar("motor token-do-chaveiro"), 0);
  EXPECT_EQ(r.contar("motor token-velho"), 0);
  EXPECT_TRUE(s.token_lembrado().pareado());

  ASSERT_TRUE(chaveiro->destrancar());
  destrancar.feito = true;
  ASSERT_TRUE(esperar([&] { return r.contar("motor token-do-chaveiro") == 1; }, 15s))
      << "o trabalho não começou depois de o chaveiro abrir";
  EXPECT_TRUE(esperar([&] { return r.contar("retomar_drive") == 1; }, 2s));
  EXPECT_EQ(s.token_lembrado().token, "token-do-chaveiro");
  EXPECT_EQ(r.contar("janela visível"), 0);
  EXPECT_EQ(r.contar("motor token-velho"), 0);
}

}  // namespace
}  // namespace lexoria::app
