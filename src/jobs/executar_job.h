#pragma once
// The job runner: one job from the service through the court's playbook in
// the court's Chrome, to the result the work loop posts.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/relogio.h"
#include "src/contexto/sessoes.h"
#include "src/jobs/api_agente.h"
#include "src/jobs/laco.h"
#include "src/motor/executor.h"

namespace lexoria {

// The flow every job runs.
inline constexpr std::string_view FLUXO_JOB = "abrir_processo";

// What the runner needs of the browser, apart so its decisions can be tested
// without one. Every member left empty takes the real one.
struct GanchosJob {
  std::function<base::Tarefa<base::Resultado<SessaoChrome>>(std::filesystem::path)> subir_chrome;
  // Ends orphan Chromes holding the profile folder; true when it ended one.
  std::function<bool(const std::filesystem::path&)> derrubar_orfao;
  // Whether the session's DevTools connection still works.
  std::function<bool(const SessaoChrome&)> viva;
  // A live session's court tab, replaced in the same Chrome when the user
  // closed it.
  std::function<base::Tarefa<base::Resultado<void>>(SessaoChrome&)> garantir_aba;
  // Switches the brake of the court tab to these strings (off when none).
  std::function<base::Tarefa<base::Resultado<void>>(const SessaoChrome&,
                                                    const std::vector<std::string>&)>
      aplicar_freio;
  // The court tab's operations for the steps.
  std::function<std::shared_ptr<OperacoesAba>(const SessaoChrome&)> operacoes;
  const base::Relogio* relogio = nullptr;
  base::Dormidor* dormidor = nullptr;
};

GanchosJob ganchos_reais(GanchosJob ganchos = {});

// The number of the payload's `contrato` is exactly the unsigned integer 1:
// the job carries its own playbook.
bool contrato_carrega_playbook(const nlohmann::json& payload);

// The byte estimate of one document's `conteudo_base64`, without decoding.
std::uint64_t bytes_estimados(const nlohmann::json& peca);

// Runs the job. An error text when no session could be had (playbook or
// Chrome); from then on every outcome is a result.
base::Tarefa<SaidaJob> executar_job(const ApiAgente& api, RegistroSessoes& registro,
                                    const JobRemoto& job, GanchosJob ganchos = {});

}  // namespace lexoria
