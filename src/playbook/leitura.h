#pragma once
// Reading a playbook, from the text of the service's reply or from the
// already parsed `playbook` entry of a job's payload.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "src/playbook/playbook.h"

namespace lexoria {

base::Resultado<Playbook> ler_playbook(std::string_view texto);
base::Resultado<Playbook> ler_playbook_valor(nlohmann::json valor);

}  // namespace lexoria
