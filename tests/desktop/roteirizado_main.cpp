// The desktop shell with scripted services, for the desktop tests and for
// looking at the window without the service: everything the shell calls is
// written, one line each, to the journal file named by LEXORIA_ROTEIRO_DIARIO.
//
//   LEXORIA_ROTEIRO_PAREADO=1        a device token is stored
//   LEXORIA_ROTEIRO_TRAVAR_SAIDA=1   the Drive's stop never ends
//   LEXORIA_ROTEIRO_REINICIAR=1      an update is installed once, then the program restarts
//   LEXORIA_ROTEIRO_SUBSTITUIR=1     ... and the update really renames a new file over the
//                                    program first; each start notes the file it runs
//                                    ("programa <path> <inode>") and the restarted one
//                                    switches launch at login on
//
// The Drive answers as a mounted, synced drive with three client folders.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/servico.h"
#include "src/app/plataforma_usuario.h"
#include "src/app/programa.h"

namespace {

using namespace lexoria::app;

bool ligado(const char* nome) {
  const char* v = std::getenv(nome);
  return v && std::string(v) == "1";
}

class Diario {
 public:
  void anotar(const std::string& linha) {
    const char* caminho = std::getenv("LEXORIA_ROTEIRO_DIARIO");
    if (!caminho) return;
    std::lock_guard t(mutex_);
    std::ofstream(caminho, std::ios::app) << linha << std::endl;
  }

 private:
  std::mutex mutex_;
};

Diario diario;

nlohmann::ordered_json estado_drive() {
  nlohmann::ordered_json e;
  e["pareado"] = true;
  e["montado"] = true;
  e["montando"] = false;
  e["revogado"] = false;
  e["ponto_de_montagem"] = "/home/ana/Lexoria Drive";
  e["auto_montar"] = true;
  e["online"] = true;
  e["fase"] = "syncing";
  e["detalhe"] = "Baixando Clientes/Silva & Souza (12 de 40)";
  e["feito"] = 12;
  e["total"] = 40;
  e["ultima_sync"] = "Última sincronização há 2 minutos";
  e["uso_offline"] = "312 MB guardados neste computador";
  e["fixadas"] = nlohmann::ordered_json::array();
  e["erro"] = nullptr;
  return e;
}

nlohmann::ordered_json pasta(const char* nome, bool fixada) {
  nlohmann::ordered_json p;
  p["nome"] = nome;
  p["caminho"] = std::string("Clientes/") + nome;
  p["fixada"] = fixada;
  return p;
}

// What an installed update does to the program's file: a new file (here a
// copy) renamed over it, so the running image is the deleted one.
void substituir_programa() {
  namespace fs = std::filesystem;
  const fs::path programa = caminho_do_programa();
  const fs::path novo = programa.parent_path() / (programa.filename().string() + ".novo");
  std::error_code ec;
  fs::copy_file(programa, novo, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(novo, programa, ec);
  diario.anotar(ec ? "substituir falhou: " + ec.message() : "substituido");
}

void anotar_programa() {
  std::error_code ec;
  const auto caminho = std::filesystem::read_symlink("/proc/self/exe", ec);
  struct stat st {};
  ::stat("/proc/self/exe", &st);
  diario.anotar("programa " + caminho.string() + " " + std::to_string(st.st_ino));
}

ConfigAplicativo config_roteirizada() {
  ConfigAplicativo c;
  c.id = std::string(base::ID_APLICATIVO);
  c.origem_servico = "https://app.lexoria.com.br";
  auto& s = c.servicos;
  const bool pareado = ligado("LEXORIA_ROTEIRO_PAREADO");
  s.carregar_token = [pareado]() -> std::optional<std::string> {
    if (pareado) return "token-roteirizado";
    return std::nullopt;
  };
  s.registrar_estados = [](Aplicativo&) { diario.anotar("registrar_estados"); };
  s.iniciar_drive = [](Aplicativo&, bool p) { diario.anotar(p ? "iniciar_drive pareado" : "iniciar_drive sem par"); };
  s.registrar_item_bandeja = [](Aplicativo&, std::shared_ptr<ItemBandeja> item) {
    diario.anotar("registrar_item_bandeja");
    (void)item->definir_texto("Montar Drive");
  };
  s.abrir_drive_da_bandeja = [](Aplicativo&) -> base::Tarefa<void> {
    diario.anotar("abrir_drive_da_bandeja");
    co_return;
  };
  // The toggle fails, as a mount may, and says so on the desktop.
  s.alternar_drive = [](Aplicativo& app) -> base::Tarefa<void> {
    diario.anotar("alternar_drive");
    app.notificar("Lexoria Drive", "Não consegui montar o Drive: roteiro");
    co_return;
  };
  const bool travar = ligado("LEXORIA_ROTEIRO_TRAVAR_SAIDA");
  s.encerrar_drive = [travar](Aplicativo& app) -> base::Tarefa<void> {
    diario.anotar("encerrar_drive");
    if (travar) {
      boost::asio::steady_timer nunca(app.executor(), std::chrono::hours(24));
      co_await nunca.async_wait(boost::asio::use_awaitable);
    }
  };
  s.iniciar_motor = [](Aplicativo&, std::string token) { diario.anotar("iniciar_motor " + token); };
  // LEXORIA_ROTEIRO_REINICIAR=1: an update is installed once, and the
  // program restarts after its first setup.
  const bool reiniciar = ligado("LEXORIA_ROTEIRO_REINICIAR");
  const bool substituir = ligado("LEXORIA_ROTEIRO_SUBSTITUIR");
  s.laco_de_atualizacao = [reiniciar, substituir](Aplicativo& app) -> base::Tarefa<void> {
    diario.anotar("laco_de_atualizacao");
    if (reiniciar && !std::getenv("LEXORIA_ROTEIRO_REINICIADO")) {
      if (substituir) substituir_programa();
      setenv("LEXORIA_ROTEIRO_REINICIADO", "1", 1);
      diario.anotar("reiniciar");
      if (auto* gtk = dynamic_cast<AplicativoGtk*>(&app)) gtk->reiniciar();
    } else if (substituir) {
      auto r = app.ajustar_inicio_com_sistema(true);
      diario.anotar(r ? "inicio_com_sistema" : "inicio_com_sistema falhou: " + r.error().mensagem());
    }
    co_return;
  };
  s.matar_chromes_registrados = [] { diario.anotar("matar_chromes_registrados"); };

  auto& k = c.corpos;
  k.nome_do_computador = [] { return std::string("ESCRITORIO-ANA"); };
  k.parear = [](Aplicativo&, std::string codigo) -> base::Tarefa<RespostaCorpo<>> {
    diario.anotar("parear " + codigo);
    co_return std::unexpected(std::string("código inválido ou expirado"));
  };
  k.drive_abrir = [](Aplicativo&) -> RespostaCorpo<> { return {}; };
  k.drive_fixar = [](Aplicativo&, std::string caminho, bool fixar) -> RespostaCorpo<> {
    diario.anotar("drive_fixar " + caminho + (fixar ? " true" : " false"));
    return {};
  };
  k.drive_estado = [](Aplicativo&) { return estado_drive(); };
  k.drive_montar = [](Aplicativo&) -> base::Tarefa<RespostaCorpo<>> { co_return RespostaCorpo<>{}; };
  k.drive_pastas = [](Aplicativo&) -> base::Tarefa<RespostaCorpo<nlohmann::ordered_json>> {
    co_return nlohmann::ordered_json::array(
        {pasta("Silva & Souza", true), pasta("Construtora Horizonte", false), pasta("Maria Aparecida Lima", false)});
  };
  k.drive_desmontar = [](Aplicativo&) -> base::Tarefa<RespostaCorpo<>> { co_return RespostaCorpo<>{}; };
  k.drive_auto_montar = [](Aplicativo&, bool) -> RespostaCorpo<> { return {}; };
  return c;
}

}  // namespace

int main() {
  if (ligado("LEXORIA_ROTEIRO_SUBSTITUIR")) anotar_programa();
  iniciar_aplicativo(config_roteirizada());
}
