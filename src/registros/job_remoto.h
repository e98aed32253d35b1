#pragma once
// What the service sends about court jobs: the reply to `jobs/next`, an
// envelope that may hold one job.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/erro.h"

namespace lexoria {

struct JobRemoto {
  std::int64_t id = 0;
  std::string tipo;  // carried, but every job runs the same flow
  std::string tribunal_codigo;
  nlohmann::json payload;  // numero_cnj, base_url, contrato, playbook

  bool operator==(const JobRemoto&) const = default;
};

struct Envelope {
  std::optional<JobRemoto> job;  // none: no work for now

  bool operator==(const Envelope&) const = default;
};

// The body of a `jobs/next` reply: exactly one JSON value, object or array
// form, duplicate members refused. None when the envelope holds no job.
base::Resultado<std::optional<JobRemoto>> ler_envelope(std::string_view corpo);

}  // namespace lexoria
