#include "src/app/nome_computador.h"

#include "base/texto.h"

namespace lexoria::app {

std::string nome_do_computador(const LeitorAmbiente& ambiente) {
  for (const char* variavel : {"COMPUTERNAME", "HOSTNAME", "HOST"}) {
    const char* valor = ambiente(variavel);
    if (valor && base::utf8_valido(valor)) return valor;
  }
  return "PC";
}

}  // namespace lexoria::app
