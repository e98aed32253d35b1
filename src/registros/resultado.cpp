/*
 * Builds the record for a failed job, computes run durations and writes records as JSON.
 */
#include "src/registros/resultado.h"

#include <algorithm>

#include "base/json_writer.h"
#include "base/texto.h"
#include "src/registros/resultado_json.h"

namespace lexoria {

std::uint64_t duracao_ms(InstanteJob inicio, InstanteJob agora) {
  // Returning early keeps a negative difference from turning into a huge number in the unsigned
  // cast below.
  if (agora <= inicio) return 1;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(agora - inicio).count();
  // 999 µs truncates to 0 ms and is raised to 1.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ms));
}

ResultadoJob resultado_falha_job(std::string_view erro) {
  ResultadoJob r;
  r.ok = false;
  r.erro = base::cortar_texto(erro, LIMITE_ERRO_BYTES);
  r.metricas = Metricas{};
  return r;
}

std::string escrever_resultado_job(const ResultadoJob& resultado) {
  return base::escrever_json(resultado);
}

}  // namespace lexoria
