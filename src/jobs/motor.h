#pragma once
// Starting the court-job engine: one work loop at a time per process.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "src/jobs/laco.h"

namespace lexoria::jobs {

// Set while a work loop runs; the loop clears it as the last step of its
// revoked stop, so a later pairing can start a new one.
extern std::atomic<bool> MOTOR_INICIADO;

struct OpcoesMotor {
  std::string token;
  // "chrome-perfis": one profile folder per court key.
  std::filesystem::path pasta_perfis;
  // Called once after a stop caused by a 401 to the job pull, the service's
  // word that the device token is no longer valid (may be empty). The
  // loop's other definitive stops keep the token.
  std::function<void()> ao_revogar;
  // The agent API base; base::base_api() when none.
  std::optional<std::string> base_api;
  // Time, the job runner and the browser calls of the loop; the real ones
  // unless a test replaces them.
  AmbienteLaco ambiente;
};

// Starts one work loop on `executor` unless one is running; returns whether
// it started. Test builds also take extra Chromium switches from the
// environment (LEXORIA_CHROME_ARGS, a JSON array of strings).
bool iniciar_laco_trabalho(boost::asio::any_io_executor executor, OpcoesMotor opcoes);

}  // namespace lexoria::jobs
