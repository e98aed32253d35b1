/*
 * Fills placeholders in one pass from left to right: literal text and values are appended to a
 * separate output while the cursor moves only over the input.
 */
#include "src/playbook/variaveis.h"

namespace lexoria {

std::string preencher_variaveis(std::string_view texto,
                                const VariaveisProcesso& variaveis) {
  constexpr std::string_view abre = "{{";
  constexpr std::string_view fecha = "}}";
  std::string saida;
  saida.reserve(texto.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t inicio = texto.find(abre, pos);
    if (inicio == std::string_view::npos) {
      saida.append(texto.substr(pos));
      return saida;
    }
    saida.append(texto.substr(pos, inicio - pos));
    const std::size_t fim = texto.find(fecha, inicio + abre.size());
    // Only the opening braces are copied and the scan resumes just after them, so the rest of the
    // text is still copied by later rounds.
    if (fim == std::string_view::npos) {
      saida.append(abre);
      pos = inicio + abre.size();
      continue;
    }
    // The name ends at the first "}}" after the opening, so "{{{cnj}}" looks up "{cnj".
    const std::string_view nome =
        texto.substr(inicio + abre.size(), fim - inicio - abre.size());
    if (const auto it = variaveis.find(nome); it != variaveis.end()) {
      saida.append(it->second);
    } else {
      saida.append(texto.substr(inicio, fim + fecha.size() - inicio));
    }
    pos = fim + fecha.size();
  }
}

}  // namespace lexoria
