#pragma once
// The work loop: every 15 s a heartbeat, the re-send of an undelivered
// result, the next job, its run and its result, and the keep-alive of idle
// court logins. It ends only when the service refuses the device.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/relogio.h"
#include "src/contexto/sessoes.h"
#include "src/jobs/api_agente.h"

namespace lexoria {

inline constexpr std::chrono::seconds INTERVALO_CICLO{15};
// A confirmed court session idle for longer than this is kept alive.
inline constexpr std::chrono::seconds OCIOSIDADE_KEEP_ALIVE{300};
inline constexpr std::chrono::seconds LIMITE_KEEP_ALIVE{30};

// The job runner's answer: a result to post, or the text of a failure before
// the court session existed.
using SaidaJob = std::expected<ResultadoJob, std::string>;

// What the loop calls beyond the agent API. Every member left empty takes
// the real one (see `ambiente_real`).
struct AmbienteLaco {
  base::Relogio* relogio = nullptr;
  base::Dormidor* dormidor = nullptr;
  // Runs one job (the job runner).
  std::function<base::Tarefa<SaidaJob>(const ApiAgente&, RegistroSessoes&, const JobRemoto&)>
      executar;
  // Navigates the session's court tab and waits for the load.
  std::function<base::Tarefa<base::Resultado<void>>(SessaoChrome&, std::string)> navegar;
  // "Browser.close" through the session's connection.
  std::function<base::Tarefa<base::Resultado<void>>(SessaoChrome&)> fechar;
  // One line of standard error (without its newline).
  std::function<void(std::string_view)> imprimir;
};

// `ambiente` with every empty member filled with the real one.
AmbienteLaco ambiente_real(AmbienteLaco ambiente = {});

struct ResultadoPendente {
  std::int64_t id = 0;
  ResultadoJob resultado;
};

// Puts the result in the slot; a result held before is dropped.
void guardar_pendente(std::optional<ResultadoPendente>& slot, std::int64_t id,
                      ResultadoJob resultado);

// Navigates every confirmed session idle for more than 300 s that has a
// keep-alive address, 30 s at most each, and renews its last use.
base::Tarefa<void> manter_sessoes_vivas(MapaSessoes& sessoes, const AmbienteLaco& ambiente);

// Closes every session's Chrome and empties the map.
base::Tarefa<void> fechar_sessoes(MapaSessoes& sessoes, const AmbienteLaco& ambiente);

// Runs until a definitive failure of the job pull, then closes every court
// session and returns that failure: its status tells a refused token (401)
// from the other refusals. `ambiente` must be complete (`ambiente_real`).
base::Tarefa<ErroApi> laco_de_trabalho(ApiAgente api, std::filesystem::path pasta_perfis,
                                       AmbienteLaco ambiente);

}  // namespace lexoria
