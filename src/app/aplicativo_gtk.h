#pragma once
// The desktop shell on GTK: the event loop on the main thread, the window
// `main`, the tray, notifications, the opener, launch at login and single
// instance, around the shared async runtime. Setup, the tray's actions, the
// commands and the exit sequence are the toolkit-free ones of inicio.h and
// comandos.h, run with the services and bodies handed in.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.h"
#include "src/app/aplicativo.h"
#include "src/app/comandos.h"
#include "src/app/inicio.h"

typedef struct _GtkApplication GtkApplication;

namespace lexoria::app {

class Bandeja;
class JanelaPrincipal;

struct ConfigAplicativo {
  std::string id;               // reverse-domain application id (bus name, autostart file)
  std::string origem_servico;   // the service's web origin, for the page's policy and panel address
  ServicosInicio servicos;
  CorposComandos corpos;
  // How long the exit waits for the Drive to stop and unmount.
  base::Duracao limite_saida = std::chrono::seconds(10);
};

class AplicativoGtk final : public Aplicativo {
 public:
  explicit AplicativoGtk(ConfigAplicativo config, std::size_t threads = 4);
  ~AplicativoGtk() override;

  // Runs the program on the calling thread, which becomes the main thread:
  // a second copy raises the first one's window and returns 0; otherwise the
  // event loop runs until `sair` (or SIGTERM, SIGINT, SIGHUP, which do the
  // same), then the exit sequence. Returns the exit status. The command
  // line's arguments are not used.
  int executar();

  // Whether the exit sequence saw the Drive stop in time (false also before
  // it ran).
  bool drive_parou_no_prazo() const { return drive_parou_no_prazo_; }

  // Ends the event loop like `sair(0)`, asking for the program to start
  // again once the exit sequence is done (an installed update). Any thread.
  void reiniciar();
  bool reinicio_pedido() const { return reiniciar_.load(); }

  boost::asio::any_io_executor executor() override { return runtime_.executor(); }
  void notificar(std::string_view titulo, std::string_view texto) override;
  base::Resultado<void> abrir_url(std::string_view url) override;
  base::Resultado<void> abrir_pasta(const std::filesystem::path& pasta) override;
  base::Resultado<void> ajustar_inicio_com_sistema(bool ativo) override;
  std::optional<std::string> carregar_token() override;
  bool pareado() override;
  void mostrar_janela_principal() override;
  void sair(int codigo) override;

 private:
  struct Sinais;
  void ao_iniciar();
  void ao_ativar();
  base::Resultado<void> criar_bandeja();

  ConfigAplicativo config_;
  base::Runtime runtime_;
  GtkApplication* aplicacao_ = nullptr;
  std::unique_ptr<JanelaPrincipal> janela_;  // main thread only
  std::unique_ptr<Bandeja> bandeja_;         // main thread only
  std::string pasta_icones_;                 // main thread only
  std::string icone_png_;                    // main thread only
  bool sem_bandeja_ = false;                 // main thread only
  bool configurado_ = false;                 // main thread only
  bool drive_parou_no_prazo_ = false;        // main thread only
  std::atomic<int> codigo_saida_{0};
  std::atomic<bool> reiniciar_{false};
};

// The service's web origin: the agent API base without "/api/v1/agent".
std::string origem_web_do_servico();

}  // namespace lexoria::app
