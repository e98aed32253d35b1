#pragma once
// One short line naming a step, for step outcomes and runner messages.

#include <string>

#include "src/playbook/playbook.h"

namespace lexoria {

// "Clicar:#enviar", "Navegar:https://...", "Esperar:-": the action's display
// name and the step's selector, else its URL, else "-"; cut to 120 bytes on a
// character boundary.
std::string resumo_passo(const Passo& passo);

}  // namespace lexoria
