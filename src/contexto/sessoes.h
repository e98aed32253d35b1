#pragma once
// One court session per court: the court's running Chrome, kept from job to
// job so that the lawyer's login in that court's profile serves every later
// job, with the timestamps the keep-alive goes by.
//
// The map belongs to the work loop and is used only from its task, so
// nothing here locks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/erro.h"
#include "base/tarefa.h"
#include "src/navegador/chrome.h"
#include "src/playbook/playbook.h"
#include "src/playbook/variaveis.h"
#include "src/registros/job_remoto.h"

namespace lexoria {

struct SessaoTribunal {
  SessaoChrome chrome;
  base::Instante ultimo_uso{};
  // When a job last ended well on this session; none while the login is not
  // known to be good.
  std::optional<base::Instante> sessao_confirmada;
  // The keep-alive address; none when the playbook gives none.
  std::optional<std::string> url_sessao;
};

// Court key (byte for byte) to its session.
using MapaSessoes = std::unordered_map<std::string, SessaoTribunal>;

struct RegistroSessoes {
  std::filesystem::path pasta_perfis;
  MapaSessoes sessoes;
};

// The court's Chrome profile folder, `pasta_perfis` joined with the court
// key, once the key is 1 to 20 of A-Z a-z 0-9 - _. The folder is not created.
base::Resultado<std::filesystem::path> validar_chave_tribunal(
    const std::filesystem::path& pasta_perfis, std::string_view codigo);

// After a job: `invalidar` withdraws the confirmation and touches nothing
// else; otherwise `agora` becomes the last use and, with `confirmar`, the
// confirmation. A court not in the map is left alone.
void tocar_entrada_cache(MapaSessoes& sessoes, const std::string& codigo, bool invalidar,
                         bool confirmar, base::Instante agora);

// Replaces the court's keep-alive address, none included.
void gravar_sessao_cache(MapaSessoes& sessoes, const std::string& codigo,
                         std::optional<std::string> url);

// The first `navegar` step of the flow `verificar_sessao`, its URL filled
// and allowed by the interdictions; none otherwise.
std::optional<std::string> buscar_fluxo_sessao(const Playbook& playbook,
                                               const VariaveisProcesso& variaveis);

// `cnj` and `base_url` from the payload, each only when a JSON string.
VariaveisProcesso variaveis_processo(const JobRemoto& job);

}  // namespace lexoria
