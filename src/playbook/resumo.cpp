#include "src/playbook/resumo.h"

#include <fmt/format.h>

#include "base/texto.h"

namespace lexoria {

namespace {
constexpr std::size_t kLimiteResumo = 120;
}

std::string resumo_passo(const Passo& passo) {
  // An empty selector is still the step's target: it says what the step was
  // written against, even if that was nothing.
  std::string_view alvo = "-";
  if (passo.seletor) {
    alvo = *passo.seletor;
  } else if (passo.url) {
    alvo = *passo.url;
  }
  return base::cortar_texto(
      fmt::format("{}:{}", nome_exibicao(passo.acao), alvo), kLimiteResumo);
}

}  // namespace lexoria
