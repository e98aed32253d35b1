#pragma once
// How one playbook step fails, and how a failed step becomes the result the
// job posts. A step that succeeds returns nothing: what it produced is
// already in the job's collected data.

#include <expected>
#include <string>
#include <variant>

#include "base/erro.h"
#include "src/playbook/playbook.h"
#include "src/registros/resultado.h"

namespace lexoria {

// The element or selector the step needs never showed up in the page.
struct NaoCumpriu {
  std::string resumo;  // `resumo_passo` of the step, at most 120 bytes
  Senao senao = Senao::cartografar;

  bool operator==(const NaoCumpriu&) const = default;
};

// The playbook's safety rules refused a URL or an element; nothing was done.
struct Interdicao {
  std::string texto;  // the check's refusal text

  bool operator==(const Interdicao&) const = default;
};

// Exactly one of: not fulfilled, refused, or an error (a DevTools command, a
// page script or an unreadable reply) whose display text goes to the office.
using FalhaPasso = std::variant<NaoCumpriu, Interdicao, base::Erro>;

using ResultadoPasso = std::expected<void, FalhaPasso>;

inline std::unexpected<FalhaPasso> falha_passo(FalhaPasso f) {
  return std::unexpected<FalhaPasso>(std::move(f));
}

// Interdiction texts in the metrics are cut to this many bytes.
inline constexpr std::size_t LIMITE_INTERDICAO_BYTES = 120;

// The metrics of a run stopped by an interdiction: duration since `inicio`,
// nothing counted, the refusal text cut to 120 bytes.
Metricas resultado_passo(InstanteJob inicio, std::string texto,
                         InstanteJob agora = std::chrono::steady_clock::now());

// "Passo abortado por interdição (...). Nenhum ato foi praticado.", the
// whole message cut to 2000 bytes.
ResultadoJob resultado_interdicao(std::string_view texto, Metricas metricas);

// A failed result whose `erro` is `texto` cut to 2000 bytes.
ResultadoJob resultado_erro_passo(std::string_view texto, Metricas metricas);

// The result of a job whose flow stopped at `falha`. Whatever steps ran
// before it, nothing is counted as executed or downloaded.
ResultadoJob resultado_da_falha(const FalhaPasso& falha, InstanteJob inicio,
                                InstanteJob agora = std::chrono::steady_clock::now());

// The text a failure shows: the refusal text, the error's display text, or
// "passo {} não se cumpriu (senao={})".
std::string texto_da_falha(const FalhaPasso& falha);

}  // namespace lexoria
