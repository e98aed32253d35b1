#include "src/app/motor_inicio.h"

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/pool_bloqueio.h"
#include "base/servico.h"
#include "src/plataforma/arquivos.h"

namespace lexoria::app {

std::filesystem::path pasta_perfis_chrome(const drive_core::KnownFolders& pastas) {
  if (auto dados = pastas.local_data_folder())
    return *dados / std::string(base::ID_APLICATIVO) / "chrome-perfis";
  return std::filesystem::path(".lexoria-helper") / "chrome-perfis";
}

void iniciar_motor(Aplicativo& app, std::string token) {
  iniciar_motor(app, std::move(token), armazem_do_sistema(), drive_core::system_known_folders());
}

bool iniciar_motor(Aplicativo& app, std::string token,
                   std::shared_ptr<const ArmazemToken> armazem,
                   const drive_core::KnownFolders& pastas, jobs::OpcoesMotor opcoes) {
  if (jobs::MOTOR_INICIADO.load()) return false;
  opcoes.pasta_perfis = pasta_perfis_chrome(pastas);
  if (auto pasta = plataforma::criar_pasta_privada(opcoes.pasta_perfis); !pasta) {
    // The court sessions report their own failure to start Chrome there.
    base::logger("lexoria::app")->warn("{}", pasta.error().mensagem());
  }
  // The loop calls this from its task: the credential store and the file
  // are blocking work.
  opcoes.ao_revogar = [&app, armazem, revogado = token] {
    boost::asio::post(base::pool_bloqueio(), [&app, armazem, revogado] {
      armazem->esquecer_se_for(revogado);
      // A pairing made while the loop ran holds a new token, which the
      // rest of the program already uses.
      if (auto atual = armazem->carregar(); atual && *atual != revogado) return;
      if (auto aviso = app.estado<AvisoRevogacao>(); aviso && aviso->avisar) aviso->avisar(app);
    });
  };
  opcoes.token = std::move(token);
  return jobs::iniciar_laco_trabalho(app.executor(), std::move(opcoes));
}

}  // namespace lexoria::app
