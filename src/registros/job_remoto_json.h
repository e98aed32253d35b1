#pragma once
// The JSON form of the job records the service sends.

#include "base/json_record.h"
#include "src/registros/job_remoto.h"

template <>
struct base::RegistroJson<lexoria::JobRemoto> {
  using J = lexoria::JobRemoto;
  static constexpr std::string_view nome = "JobRemoto";
  static constexpr auto campos = std::tuple{
      base::obrigatorio("id", &J::id),
      base::obrigatorio("tipo", &J::tipo),
      base::obrigatorio("tribunal_codigo", &J::tribunal_codigo),
      base::obrigatorio("payload", &J::payload),
  };
};

// `job` may be left out of the object, but holds the array form's one place.
template <>
struct base::RegistroJson<lexoria::Envelope> {
  using E = lexoria::Envelope;
  static constexpr std::string_view nome = "Envelope";
  static constexpr auto campos = std::tuple{
      base::opcional("job", &E::job),
  };
};
