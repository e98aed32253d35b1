#pragma once
// What the agent posts back about one court job: the outcome, the collected
// process data or the failure text, and the figures of the run.
//
// The agent writes these records and never reads them. Their JSON form is
// one compact object with every key present (absent values as null), keys in
// declaration order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lexoria {

// How a run was driven. Every result this agent builds says `playbook`;
// `cartografia` only completes the service's vocabulary.
enum class Modo { playbook, cartografia };

struct Metricas {
  std::uint64_t duracao_ms = 1;  // never less than 1
  Modo modo = Modo::playbook;
  std::uint32_t passos_executados = 0;
  std::optional<std::string> passo_que_quebrou;
  std::uint32_t pecas_baixadas = 0;
  std::uint64_t bytes_baixados = 0;
  std::optional<std::string> interdicao_atingida;

  bool operator==(const Metricas&) const = default;
};

struct ResultadoJob {
  bool ok = false;
  std::optional<nlohmann::json> resultado;  // the collected data; absent on failure
  std::optional<std::string> erro;          // at most 2000 bytes; absent on success
  Metricas metricas;

  bool operator==(const ResultadoJob&) const = default;
};

// Every failure text sent to the service is cut to this many bytes.
inline constexpr std::size_t LIMITE_ERRO_BYTES = 2000;

// The instant a run's clock starts: once the court's Chrome is ready.
using InstanteJob = std::chrono::steady_clock::time_point;

// Whole milliseconds from `inicio` to `agora`, rounded down, and at least 1:
// a reported duration is never 0.
std::uint64_t duracao_ms(InstanteJob inicio, InstanteJob agora);

// The result the work loop posts when the job runner failed before a run
// could start (no usable playbook, Chrome not started): nothing was timed,
// so the duration is the floor of 1 ms.
ResultadoJob resultado_falha_job(std::string_view erro);

}  // namespace lexoria
