#pragma once
// The DevTools connection task and the network brake of one Chrome.
//
// The brake covers the whole browser, not only the court tab: requests from a
// cross-site frame, a popup, a form posted to a new tab or a worker would
// otherwise leave unbraked. Its patterns are set on the browser's own
// session, and every paused request is answered on the session it came from.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "src/navegador/devtools.h"
#include "src/playbook/playbook.h"

namespace lexoria {

// Pumps the connection until it ends; the error that ends it is dropped.
Tarefa<void> tarefa_conexao_chrome(std::shared_ptr<ConexaoDevtools> conexao);

// The events the brake task consumes; subscribe before the first command that
// can pause a request or open a target.
std::shared_ptr<Assinatura> assinar_freio(const Aba& aba);

// Refuses every paused request ("BlockedByClient") and prepares every new
// target that the browser holds at start (bearer hook on pages, then lets it
// run). Ends when the subscription ends.
Tarefa<void> tarefa_freio_de_rede(std::shared_ptr<Aba> aba,
                                  std::shared_ptr<Assinatura> eventos);

// The Fetch patterns for the brake strings, "*{}*" at the Request stage.
Json padroes_freio(const std::vector<std::string>& variantes);

// Switches the brake: on with the playbook's nunca_url variants, off when
// there are none. Error: "freio de rede não aplicado ({})".
Tarefa<base::Resultado<void>> aplicar_freio_de_rede(const Aba& aba,
                                                     const Interdicoes& interdicoes);

// Same, from the brake strings directly.
Tarefa<base::Resultado<void>> aplicar_freio_de_rede(
    const Aba& aba, const std::vector<std::string>& variantes);

}  // namespace lexoria
