#pragma once
// Starting the work loop from the shell: at start-up on a paired computer,
// and after each successful pairing.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "agent/drive-core/src/config/known_folders.h"
#include "src/app/aplicativo.h"
#include "src/app/token.h"
#include "src/jobs/motor.h"

namespace lexoria::app {

// The Chrome profiles folder: "chrome-perfis" in the application's folder
// of the user's local data folder; when that folder is unknown,
// ".lexoria-helper/chrome-perfis" under the working folder. Never a shared
// folder: it holds the court logins.
std::filesystem::path pasta_perfis_chrome(
    const drive_core::KnownFolders& pastas = drive_core::system_known_folders());

// Who else must learn at once that the service refused this computer's
// token. The program registers one as managed state (`app.gerenciar`) with
// the Drive side's own revocation; without one only the token goes.
struct AvisoRevogacao {
  // Called from the blocking pool.
  std::function<void(Aplicativo&)> avisar;
};

// Starts the work loop with `token` on the app's runtime unless one runs
// (then the token is dropped). The profiles folder is made 0700 first. When
// the job pull answers 401, the loop ends and the token is forgotten
// wherever it is still stored, so the computer shows as not paired and can
// pair again; unless a newer pairing stored another token meanwhile, the
// registered `AvisoRevogacao` is then told. Other definitive refusals end
// the loop and keep the token. Blocks briefly (the folder): call it off the
// async workers.
void iniciar_motor(Aplicativo& app, std::string token);

// The same with its parts given. `opcoes` carries what a test changes (the
// service's address, the loop's clock); its token, folder and `ao_revogar`
// are filled here. Returns whether a loop started.
bool iniciar_motor(Aplicativo& app, std::string token,
                   std::shared_ptr<const ArmazemToken> armazem,
                   const drive_core::KnownFolders& pastas, jobs::OpcoesMotor opcoes = {});

}  // namespace lexoria::app
