#pragma once
// The self-update task: checks the release feed at once and then every
// hour; once an update is installed it stops checking and restarts the
// program at the first hourly wake-up between 02:00 and 05:59 local time.

#include <chrono>
#include <functional>
#include <string>

#include "base/relogio.h"
#include "src/app/aplicativo.h"
#include "src/app/atualizacao.h"

namespace lexoria::app {

inline constexpr std::chrono::seconds INTERVALO_ATUALIZACAO{3600};

struct OpcoesAtualizacao {
  OpcoesVerificacao verificacao;
  // The real clock and sleeper when null.
  base::Relogio* relogio = nullptr;
  base::Dormidor* dormidor = nullptr;
  // The local hour (0..23) of a moment; the computer's time zone by default.
  std::function<int(std::chrono::system_clock::time_point)> hora_local;
  // The shell's restart: the exit sequence, then the program again. Empty:
  // the installed version waits for the next start.
  std::function<void()> reiniciar;
};

// The public key that update packages are checked against: the build
// setting LEXORIA_CHAVE_ATUALIZACAO; builds made for testing take the
// environment variable of the same name first.
std::string chave_atualizacao_configurada();

// The feed beside the agent API (base_api() + "/latest.json"), the
// configured key, this program's file and version, the real time.
OpcoesAtualizacao opcoes_atualizacao_padrao();

// The task setup spawns. Takes the OpcoesAtualizacao registered on `app`
// (the program registers one with `reiniciar` filled in), else the defaults.
base::Tarefa<void> laco_de_atualizacao(Aplicativo& app);
base::Tarefa<void> laco_de_atualizacao(OpcoesAtualizacao opcoes);

}  // namespace lexoria::app
