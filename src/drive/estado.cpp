/*
 * Builds the process's one DriveState, hands it to the application and connects the callbacks of
 * the mount layer and the engines to log lines, notifications and the remount task. Registration
 * has to come first: code that needs the state fetches it from the application on each call, and a
 * fetch that finds none ends the process. The helpers further down keep the tray text in step with
 * the mount slot and start tasks that nobody waits for.
 */
#include "src/drive/estado.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/log.h"

namespace lexoria::drive {

namespace {

// The profile folder as the system knows it; lives for the whole process.
std::shared_ptr<const drive_core::KnownFolders> pastas_do_sistema() {
  // The object is only borrowed by reference, so the deleter does nothing; the default one would
  // delete memory this pointer does not own.
  return std::shared_ptr<const drive_core::KnownFolders>(&drive_core::system_known_folders(),
                                                         [](const drive_core::KnownFolders*) {});
}

// The folders are filled in first because montador_do_sistema receives them. DriveState's
// accessors dereference these pointers unchecked, which is why nulls are replaced here.
OpcoesDrive completar(OpcoesDrive opcoes) {
  if (!opcoes.pastas) opcoes.pastas = pastas_do_sistema();
  if (!opcoes.montador) opcoes.montador = montador_do_sistema({}, opcoes.pastas);
  if (!opcoes.dormidor) opcoes.dormidor = &base::dormidor_real();
  return opcoes;
}

}  // namespace

DriveState::DriveState(OpcoesDrive o)
    : config(drive_core::drive_config_default()), opcoes(completar(std::move(o))) {}

void registrar_estado_drive(app::Aplicativo& app) { registrar_estado_drive(app, OpcoesDrive{}); }

void registrar_estado_drive(app::Aplicativo& app, OpcoesDrive opcoes) {
  auto estado = std::make_shared<DriveState>(std::move(opcoes));
  // Comes before the callbacks are set: one may start Drive work at once, and estado_drive aborts
  // while no state is registered.
  app.gerenciar(estado);
  // The application lives as long as the process, and these come from the
  // mount layer's own threads.
  drive_core::RedirectorEvents avisos;
  avisos.file_kept = [&app](const std::string&, const std::string& arquivo) {
    base::logger("lexoria::drive")->info("drive: \"{}\" ainda não foi enviado; guardado neste computador", arquivo);
    notificar(app, TITULO_NOTIFICACAO,
              fmt::format("O arquivo \"{}\" ainda não chegou ao Lexoria Drive. Ele está guardado "
                          "neste computador e será enviado assim que possível.",
                          arquivo));
  };
  avisos.file_not_sent = [&app](const std::string&, const std::string& arquivo,
                                const std::string& guardado_em) {
    base::logger("lexoria::drive")->info("drive: \"{}\" mudou no serviço; a cópia deste computador ficou em {}",
                                         arquivo, guardado_em);
    notificar(app, TITULO_NOTIFICACAO,
              fmt::format("O arquivo \"{}\" foi alterado no Lexoria Drive depois de salvo neste "
                          "computador, e não foi enviado por cima dessa alteração. A versão deste "
                          "computador está guardada em {}.",
                          arquivo, guardado_em));
  };
  // Only starts a task, so the calling mount thread is not held up by the remount. The task takes
  // both strings by value and keeps its own copies after these references end.
  avisos.mount_lost = [&app](const std::string& ponto, const std::string& motivo) {
    iniciar_tarefa(app, tratar_montagem_perdida(app, ponto, motivo));
  };
  estado->montador().definir_avisos(std::move(avisos));
  estado->motores_vivos->ao_guardar([&app](const std::vector<std::filesystem::path>& arquivos) {
    for (const auto& arquivo : arquivos) {
      base::logger("lexoria::drive")->info("drive: arquivo do pareamento anterior não enviado, guardado em {}",
                 arquivo.string());
      notificar(app, TITULO_NOTIFICACAO,
                fmt::format("Um arquivo salvo antes do novo pareamento não chegou ao Lexoria Drive e foi "
                            "guardado em {}.",
                            arquivo.string()));
    }
  });
}

DriveState& estado_drive(app::Aplicativo& app) {
  auto estado = app.estado<DriveState>();
  if (!estado) {
    // The return type is a reference, so a missing state cannot be reported to the caller.
    std::fputs("drive: o estado do Drive não foi registrado\n", stderr);
    std::abort();
  }
  // Registered once and never replaced, so the reference outlives the copy.
  return *estado;
}

// Follows the slot, not the redirector: desmontar_drive empties the slot before the unmount runs,
// so this is already false while that is in progress.
bool drive_esta_montado(app::Aplicativo& app) {
  return estado_drive(app).montagem.copiar() != nullptr;
}

void atualizar_item_bandeja(app::Aplicativo& app) {
  auto& estado = estado_drive(app);
  // Read before entering item_bandeja, so that the locks of the two fields are not held together.
  const bool montado = drive_esta_montado(app);
  estado.item_bandeja.com([&](const std::shared_ptr<app::ItemBandeja>& item) {
    if (item) (void)item->definir_texto(montado ? TEXTO_DESMONTAR : TEXTO_MONTAR);
  });
}

void registrar_item_bandeja(app::Aplicativo& app, std::shared_ptr<app::ItemBandeja> item) {
  (void)estado_drive(app).item_bandeja.trocar(std::move(item));
  // Gives the new item its text now; otherwise it would stay unset until the next mount or
  // unmount.
  atualizar_item_bandeja(app);
}

void notificar(app::Aplicativo& app, std::string_view titulo, std::string_view texto) {
  app.notificar(titulo, texto);
}

void ajustar_autostart(app::Aplicativo& app, bool ativo) {
  // A failure is only logged, so the caller carries on with launch at login unchanged.
  if (auto feito = app.ajustar_inicio_com_sistema(ativo); !feito) {
    base::logger("lexoria::drive")->info("drive: não consegui ajustar a abertura com o sistema: {}",
               feito.error().mensagem());
  }
}

// With detached nobody learns when the task ends, so whatever it holds by reference must outlive
// it.
void iniciar_tarefa(app::Aplicativo& app, base::Tarefa<void> tarefa) {
  boost::asio::co_spawn(app.executor(), std::move(tarefa), boost::asio::detached);
}

}  // namespace lexoria::drive
