/*
 * Checks a court key before it becomes a folder name, keeps the marks of the session map and
 * derives the keep-alive address from a playbook. variaveis_processo produces the placeholder
 * values that buscar_fluxo_sessao fills in, and the optional address that comes back has the form
 * gravar_sessao_cache stores. Both map writers look the court up with find, so an unknown court is
 * never added.
 */
#include "src/contexto/sessoes.h"

#include <fmt/format.h>

#include "src/playbook/interdicoes.h"

namespace lexoria {

namespace {

constexpr std::size_t kMaximoChave = 20;

bool caractere_de_chave(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

}  // namespace

base::Resultado<std::filesystem::path> validar_chave_tribunal(
    const std::filesystem::path& pasta_perfis, std::string_view codigo) {
  bool valida = !codigo.empty() && codigo.size() <= kMaximoChave;
  for (char c : codigo) valida = valida && caractere_de_chave(c);
  // With no dot or separator let through, the join can neither climb out of pasta_perfis nor go
  // deeper than one folder.
  if (!valida) {
    return base::falha(fmt::format("código de tribunal inválido para nome de pasta: {}", codigo));
  }
  return pasta_perfis / std::string(codigo);
}

void tocar_entrada_cache(MapaSessoes& sessoes, const std::string& codigo, bool invalidar,
                         bool confirmar, base::Instante agora) {
  auto it = sessoes.find(codigo);
  if (it == sessoes.end()) return;
  // Wins over confirmar when both are set.
  if (invalidar) {
    it->second.sessao_confirmada.reset();
    return;
  }
  if (confirmar) it->second.sessao_confirmada = agora;
  it->second.ultimo_uso = agora;
}

void gravar_sessao_cache(MapaSessoes& sessoes, const std::string& codigo,
                         std::optional<std::string> url) {
  auto it = sessoes.find(codigo);
  if (it != sessoes.end()) it->second.url_sessao = std::move(url);
}

std::optional<std::string> buscar_fluxo_sessao(const Playbook& playbook,
                                               const VariaveisProcesso& variaveis) {
  auto fluxo = playbook.fluxos.find("verificar_sessao");
  if (fluxo == playbook.fluxos.end()) return std::nullopt;
  for (const Passo& passo : fluxo->second) {
    if (passo.acao != Acao::navegar) continue;
    // Only the first navigation counts, with or without its URL.
    if (!passo.url) return std::nullopt;
    // Filled before the check, because a forbidden part may come in through a variable.
    std::string url = preencher_variaveis(*passo.url, variaveis);
    if (!checar_url(playbook.interdicoes, url)) return std::nullopt;
    return url;
  }
  return std::nullopt;
}

VariaveisProcesso variaveis_processo(const JobRemoto& job) {
  VariaveisProcesso variaveis;
  if (!job.payload.is_object()) return variaveis;
  for (const char* nome : {"numero_cnj", "base_url"}) {
    auto it = job.payload.find(nome);
    if (it != job.payload.end() && it->is_string()) {
      // Only numero_cnj changes its name on the way, to cnj.
      variaveis[std::string_view(nome) == "numero_cnj" ? "cnj" : "base_url"] =
          it->get<std::string>();
    }
  }
  return variaveis;
}

}  // namespace lexoria
