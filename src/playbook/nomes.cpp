/*
 * Turns step enums into capitalised display names, distinct from the lower-case JSON names.
 */
#include "src/playbook/playbook.h"

namespace lexoria {

std::string_view nome_exibicao(Acao acao) {
  switch (acao) {
    case Acao::navegar: return "Navegar";
    case Acao::clicar: return "Clicar";
    case Acao::digitar: return "Digitar";
    case Acao::esperar: return "Esperar";
    case Acao::extrair: return "Extrair";
    case Acao::baixar: return "Baixar";
    case Acao::pdpj: return "Pdpj";
  }
  return "";
}

std::string_view nome_exibicao(Senao senao) {
  // Every value but `cartografar` prints as PedirIntervencao, so a third one needs its own branch.
  return senao == Senao::cartografar ? "Cartografar" : "PedirIntervencao";
}

}  // namespace lexoria
