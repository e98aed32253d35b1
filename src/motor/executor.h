#pragma once
// Carries out one playbook step on the court tab. This is where the
// playbook's safety rules meet the browser: a URL is judged before it is
// visited and an element before it is clicked or downloaded from, and a
// refusal stops the step before it touches the page.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/motor/falha_passo.h"
#include "src/motor/operacoes_aba.h"
#include "src/playbook/playbook.h"
#include "src/playbook/variaveis.h"

namespace lexoria {

// A job's collected data: empty at the start of each job, keys in byte order.
// Steps add keys and replace existing ones; none is ever removed.
using DadosColetados = std::map<std::string, nlohmann::json>;

// The limit of `esperar`, `pdpj` and the post-condition when a step names none.
inline constexpr std::chrono::milliseconds TETO_PADRAO{10'000};

// The step's `destino` as given (the empty text included), else "dados".
std::string destino_ou_dados(const std::optional<std::string>& destino);

// The limit a step waits under: its `teto_ms`, else 10000 ms.
std::chrono::milliseconds teto_do_passo(const Passo& passo);

// Runs `passo` on the tab. A failure leaves `dados` as it was before the
// step and the page as far as the step got. Nothing is retried here; only
// the selector wait polls. Everything passed by reference must remain live
// until the returned task completes.
Tarefa<ResultadoPasso> executar_passo(std::shared_ptr<OperacoesAba> aba,
                                      const Interdicoes& interdicoes, const Passo& passo,
                                      const VariaveisProcesso& variaveis,
                                      DadosColetados& dados);

// The same on a Chrome session's court tab.
Tarefa<ResultadoPasso> executar_passo(std::shared_ptr<Aba> aba, const Interdicoes& interdicoes,
                                      const Passo& passo, const VariaveisProcesso& variaveis,
                                      DadosColetados& dados);

}  // namespace lexoria
