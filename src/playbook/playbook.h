#pragma once
// A court's playbook: named flows of steps plus the safety rules every
// navigation, click and request of a job is checked against. The service
// authors playbooks; the agent only reads them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lexoria {

enum class Acao { navegar, clicar, digitar, esperar, extrair, baixar, pdpj };

enum class Senao { cartografar, pedir_intervencao };

// "Navegar", "Clicar", ...: the names step summaries and runner messages print.
std::string_view nome_exibicao(Acao acao);
std::string_view nome_exibicao(Senao senao);

struct Passo {
  Acao acao = Acao::navegar;
  std::optional<std::string> seletor;
  std::optional<std::string> url;
  std::optional<std::string> valor;
  std::optional<std::string> espera;
  std::optional<std::uint64_t> teto_ms;
  Senao senao = Senao::cartografar;
  std::optional<std::string> como;
  std::optional<std::string> destino;

  bool operator==(const Passo&) const = default;
};

struct Interdicoes {
  std::vector<std::string> nunca_clicar;
  std::vector<std::string> nunca_texto;
  std::vector<std::string> nunca_url;
  bool so_leitura = false;

  bool operator==(const Interdicoes&) const = default;
};

struct Playbook {
  std::string tribunal;
  std::uint32_t versao = 0;
  std::map<std::string, std::vector<Passo>> fluxos;
  Interdicoes interdicoes;

  bool operator==(const Playbook&) const = default;
};

}  // namespace lexoria
