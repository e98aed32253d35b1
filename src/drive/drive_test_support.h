#pragma once
// The Drive's application side under test: the fake shell, the stand-in
// service with its Drive API, virtual time for the watcher and the engines,
// a profile folder of its own, and a scripted redirector whose mounts can
// run a real WebDAV server.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/drive-core/src/config/config.h"
#include "agent/drive-core/src/testing/temp_files.h"
#include "agent/drive-core/src/webdav/server.h"
#include "base/cripto.h"
#include "base/pool_bloqueio.h"
#include "base/runtime.h"
#include "base/tempo_virtual.h"
#include "src/app/aplicativo_falso.h"
#include "src/drive/estado.h"
#include "tests/support/drive_api.h"
#include "tests/support/servico_local.h"

namespace lexoria::drive::teste {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* TOKEN = "token-do-computador-1";
inline constexpr const char* TOKEN_NOVO = "token-do-computador-2";

// Waits in real time until `pronto` holds; false after `limite`.
inline bool esperar(const std::function<bool()>& pronto, std::chrono::milliseconds limite = 15s) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!pronto()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate a blocking call waits at until the test opens it.
class Portao {
 public:
  void fechar() {
    std::lock_guard t(m_);
    aberto_ = false;
  }
  void abrir() {
    std::lock_guard t(m_);
    aberto_ = true;
    cv_.notify_all();
  }
  void passar() {
    std::unique_lock t(m_);
    ++esperando_;
    cv_.wait(t, [&] { return aberto_; });
    --esperando_;
  }
  int esperando() const {
    std::lock_guard t(m_);
    return esperando_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool aberto_ = true;
  int esperando_ = 0;
};

class MontagemFalsa final : public Montagem {
 public:
  MontagemFalsa(std::string ponto, std::uint16_t porta, drive_core::DriveEngine motor)
      : ponto_(std::move(ponto)),
        pasta_(fs::path("/montado") / ponto_),
        porta_(porta),
        prefixo_(fmt::format("/drive/{}/Lexoria", id_)),
        motor(std::move(motor)) {}

  const std::string& ponto() const override { return ponto_; }
  const fs::path& pasta_local() const override { return pasta_; }
  std::uint16_t porta() const override { return porta_; }
  const std::string& prefixo() const override { return prefixo_; }

  // Starts the real server of this mount on a free port.
  void servir() {
    auto iniciado = drive_core::WebdavServer::start(
        id_, std::make_shared<drive_core::DriveEngine>(motor), 0);
    ASSERT_TRUE(iniciado) << iniciado.error().mensagem();
    servidor = std::move(*iniciado);
    porta_ = servidor->port();
  }

  const std::string id_ = base::uuid_v4_simples();

 private:
  std::string ponto_;
  fs::path pasta_;
  std::uint16_t porta_;
  std::string prefixo_;

 public:
  // What a real mount holds: the engine (through its server) and the run.
  drive_core::DriveEngine motor;
  std::unique_ptr<drive_core::WebdavServer> servidor;
};

class MontadorFalso final : public Montador {
 public:
  explicit MontadorFalso(base::TempoVirtual& tempo) : tempo_(tempo) {}

  // --- scripting ---
  void falhar_com(std::optional<std::string> erro) {
    std::lock_guard t(m_);
    erro_ = std::move(erro);
  }
  void desmapear_falha(std::optional<std::string> erro) {
    std::lock_guard t(m_);
    erro_desmontar_ = std::move(erro);
  }
  // Each mount runs a real WebDAV server.
  void com_servidor(bool sim) { com_servidor_ = sim; }
  // What the mount check answers (after its gate).
  void viva_responde(bool sim) { viva_ = sim; }
  Portao montar_portao;
  Portao desmontar_portao;
  Portao viva_portao;

  bool viva(const Montagem&) override {
    viva_portao.passar();
    return viva_.load();
  }

  // --- what happened ---
  struct Chamada {
    std::string tipo;  // "montar", "montado", "desmontar", "desmontado"
    std::string ponto;
    std::uint16_t porta = 0;
    base::Duracao quando{};     // virtual time
    std::string token;          // montar: the engine's device token
    base::Duracao limite_join{};  // desmontar
  };
  std::vector<Chamada> chamadas() const {
    std::lock_guard t(m_);
    return chamadas_;
  }
  int contar(std::string_view tipo) const {
    std::lock_guard t(m_);
    return static_cast<int>(std::ranges::count(chamadas_, tipo, &Chamada::tipo));
  }

  base::Tarefa<base::Resultado<std::shared_ptr<Montagem>>> montar(
      drive_core::DriveEngine motor, std::string ponto, std::uint16_t porta) override {
    anotar({"montar", ponto, porta, tempo_.decorrido(), motor.api().token()});
    auto esperar_portao = [this] { montar_portao.passar(); };
    co_await base::run_blocking(std::move(esperar_portao));
    std::optional<std::string> erro;
    {
      std::lock_guard t(m_);
      erro = erro_;
    }
    if (erro) co_return base::falha(*erro);
    auto montagem = std::make_shared<MontagemFalsa>(ponto, porta, std::move(motor));
    if (com_servidor_) montagem->servir();
    anotar({"montado", ponto, montagem->porta()});
    co_return montagem;
  }

  base::Tarefa<base::Resultado<void>> somente_leitura(std::string ponto, bool sim) override {
    anotar({sim ? "somente_leitura" : "leitura_e_escrita", ponto, 0, tempo_.decorrido()});
    co_return base::Resultado<void>{};
  }

  base::Tarefa<base::Resultado<void>> desmontar(std::shared_ptr<Montagem> montagem,
                                                base::Duracao limite_join) override {
    Chamada c{"desmontar", montagem->ponto(), montagem->porta(), tempo_.decorrido()};
    c.limite_join = limite_join;
    anotar(c);
    auto parar = [this, montagem] {
      desmontar_portao.passar();
      auto& falsa = static_cast<MontagemFalsa&>(*montagem);
      if (falsa.servidor) falsa.servidor->stop();
    };
    co_await base::run_blocking(std::move(parar));
    anotar({"desmontado", montagem->ponto(), montagem->porta()});
    std::lock_guard t(m_);
    if (erro_desmontar_) co_return base::falha(*erro_desmontar_);
    co_return base::Resultado<void>{};
  }

 private:
  void anotar(Chamada c) {
    std::lock_guard t(m_);
    chamadas_.push_back(std::move(c));
  }

  base::TempoVirtual& tempo_;
  std::atomic<bool> com_servidor_{false};
  std::atomic<bool> viva_{true};
  mutable std::mutex m_;
  std::optional<std::string> erro_;            // guarded by m_
  std::optional<std::string> erro_desmontar_;  // guarded by m_
  std::vector<Chamada> chamadas_;              // guarded by m_
};

class DriveAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto iniciado = lexoria::teste::ServicoLocal::iniciar();
    ASSERT_TRUE(iniciado) << iniciado.error().mensagem();
    servico_ = std::move(*iniciado);
    drive_api_ = lexoria::teste::DriveApiLocal::install(*servico_);
    registrar_estado_drive(app_, opcoes());
  }

  void TearDown() override {
    montador_->montar_portao.abrir();
    montador_->desmontar_portao.abrir();
    montador_->viva_portao.abrir();
    // Blocking calls still running would outlive the tasks that wait for them.
    esperar([] { return base::detail::bloqueios_em_curso().load() == 0; });
  }

  OpcoesDrive opcoes() {
    OpcoesDrive o;
    o.pastas = std::make_shared<drive_core::FixedKnownFolders>(home());
    o.base_api_drive = drive_api_->base_url();
    o.dormidor = &tempo_;
    o.motor.sleeper = &tempo_sync_;
    o.motor.temp_dir = raiz_.path() / "tmp";
    fs::create_directories(o.motor.temp_dir);
    o.montador = montador_;
    return o;
  }

  fs::path home() const { return raiz_.path() / "home"; }
  fs::path pasta_drive() const { return home() / ".lexoria-helper" / "drive"; }
  fs::path pasta_cache(std::string_view token) const {
    return drive_core::cache_folder(token, drive_core::FixedKnownFolders(home()));
  }
  void salvar_config(const drive_core::DriveConfig& config) {
    ASSERT_TRUE(drive_core::save_config(config, drive_core::FixedKnownFolders(home())));
  }

  DriveState& estado() { return estado_drive(app_); }
  std::optional<drive_core::DriveEngine> motor() { return estado().motor.copiar(); }

  template <class T>
  T rodar(base::Tarefa<T> tarefa) {
    return app_.runtime().bloquear_em(std::move(tarefa));
  }

  // One watcher tick: it is asleep, wakes 5 s later, does its work and
  // sleeps again. Only the watcher may sleep on `tempo_` meanwhile.
  void tick() {
    ASSERT_TRUE(esperar([&] { return tempo_.dormindo() == 1; }));
    tempo_.avancar(5s);
    ASSERT_TRUE(esperar([&] { return tempo_.dormindo() == 1; }));
  }

  // Lets every change-sync loop run its next cycle.
  // Lets the change-sync loops run their next cycle once `n` of them sleep.
  void ciclo_de_sync(std::size_t n = 1) {
    ASSERT_TRUE(esperar([&] { return tempo_sync_.dormindo() >= n; }));
    tempo_sync_.avancar(drive_core::kSyncPeriod + drive_core::kMaxBackoff);
  }

  std::vector<std::string> notificacoes() const {
    std::vector<std::string> textos;
    for (const auto& [titulo, texto] : app_.notificacoes()) {
      EXPECT_EQ(titulo, "Lexoria Drive");
      textos.push_back(texto);
    }
    return textos;
  }

  drive_core::testing::TempDir raiz_{"drive-app"};
  base::TempoVirtual tempo_;
  base::TempoVirtual tempo_sync_;
  std::unique_ptr<lexoria::teste::ServicoLocal> servico_;
  std::shared_ptr<lexoria::teste::DriveApiLocal> drive_api_;
  std::shared_ptr<MontadorFalso> montador_ = std::make_shared<MontadorFalso>(tempo_);
  app::AplicativoFalso app_{4};
};

}  // namespace lexoria::drive::teste
