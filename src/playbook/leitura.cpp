/*
 * Hands playbook text or an already parsed value to the shared JSON reader, driven by the
 * playbook_json.h tables.
 */
#include "src/playbook/leitura.h"

#include "src/playbook/playbook_json.h"

namespace lexoria {

base::Resultado<Playbook> ler_playbook(std::string_view texto) {
  return base::ler_json<Playbook>(texto);
}

base::Resultado<Playbook> ler_playbook_valor(nlohmann::json valor) {
  return base::ler_json_valor<Playbook>(valor);
}

}  // namespace lexoria
