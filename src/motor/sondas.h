#pragma once
// Looking at the court page before acting on it: the click probe, which has
// the playbook's click rules judge the element a click or a download would
// act on, and the selector wait behind `esperar` and every step's `espera`.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/erro.h"
#include "base/relogio.h"
#include "src/motor/falha_passo.h"
#include "src/motor/operacoes_aba.h"
#include "src/playbook/playbook.h"

namespace lexoria {

// The refusal of a click that would land on another element than the one
// judged (laid over it, say), when that element passes the rules itself.
inline constexpr std::string_view RECUSA_CLIQUE_DESVIADO = "suspeito: elemento sem rótulo legível";

// Success when the element at `indice` among the matches of `seletor` is
// absent (the caller's own next action meets that) or passes the click
// check; `Interdicao` with the check's text when refused; `Erro` when the
// probe script fails or answers something unreadable. The check covers the
// element and the controls around it (its rules, labels, link and form
// addresses), and refuses when another element lies on top of it where a
// click would land.
Tarefa<ResultadoPasso> sondar_clique(OperacoesAba& aba, const std::string& seletor,
                                     std::size_t indice, const Interdicoes& interdicoes);

// Success once an element matching `seletor` exists in the tab's current
// document, polling every 250 ms; after `limite`, the failure
// "seletor {} não apareceu em {}". A query still under way at the deadline
// is abandoned, not awaited (it holds its own reference to the tab). The
// clock and the sleeper must outlive that query too.
Tarefa<base::Resultado<void>> esperar_seletor(
    std::shared_ptr<OperacoesAba> aba, std::string seletor, std::chrono::milliseconds limite,
    const base::Relogio& relogio = base::relogio_real(),
    base::Dormidor& dormidor = base::dormidor_real());

// Polls until `seletor` matches; no limit of its own.
Tarefa<void> sondar_seletor(std::shared_ptr<OperacoesAba> aba, std::string seletor,
                            base::Dormidor& dormidor = base::dormidor_real());

// A duration in its short form: 10000 ms reads "10s", 1500 ms "1.5s",
// 250 ms "250ms", nothing "0ns".
std::string duracao_curta(std::chrono::milliseconds d);

}  // namespace lexoria
