#pragma once
// Whether the data a carried playbook collected proves that the page read was
// the process asked for, and holds something worth sending; when it does,
// the result object in its fixed shape.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "src/motor/executor.h"

namespace lexoria {

// The result object: `capa`, `movimentacoes`, `numero_cnj` (the requested
// text as given) and `pecas`, keys in byte order. The error's text is one of
// the refusals users read. The collected data is consumed.
base::Resultado<nlohmann::json> validar_contexto(DadosColetados dados,
                                                 std::string_view numero_pedido);

}  // namespace lexoria
