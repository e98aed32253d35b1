/*
 * Parses the reply body into an envelope and returns just its optional job, passing a parse error
 * on unchanged.
 */
#include "src/registros/job_remoto.h"

#include "src/registros/job_remoto_json.h"

namespace lexoria {

base::Resultado<std::optional<JobRemoto>> ler_envelope(std::string_view corpo) {
  auto envelope = base::ler_json<Envelope>(corpo);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return std::move(envelope->job);
}

}  // namespace lexoria
