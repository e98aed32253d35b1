/*
 * Picks a name for the computer from the host name, then environment variables, then a fixed word.
 */
#include "src/app/nome_computador.h"

#include <limits.h>
#include <unistd.h>

#include "base/texto.h"

namespace lexoria::app {

std::optional<std::string> nome_do_host() {
  char nome[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero from the initialiser, so a name cut short without a terminator still
  // ends.
  if (::gethostname(nome, sizeof nome - 1) != 0) return std::nullopt;
  return std::string(nome);
}

std::string nome_do_computador(const LeitorAmbiente& ambiente, const LeitorHost& host) {
  if (auto nome = host ? host() : std::nullopt; nome && !nome->empty() && base::utf8_valido(*nome)) return *nome;
  for (const char* variavel : {"COMPUTERNAME", "HOSTNAME", "HOST"}) {
    const char* valor = ambiente(variavel);
    if (valor && base::utf8_valido(valor)) return valor;
  }
  return "PC";
}

}  // namespace lexoria::app
