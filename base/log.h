#pragma once
// Logging: one spdlog logger per target ("drive_core::sync",
// "lexoria::jobs", ...), one line per event.
//
// Every logger writes into one shared fan-out sink. By default nothing is
// attached to it, so a library that logs costs little and prints nothing;
// the agent keeps an `ArquivoLog` open for its whole life (and adds the
// stderr sink with `iniciar_log_stderr` when started from a terminal), and a
// test attaches a `CapturaLog` for as long as it lives.
//
// Secrets (device token, bearer headers) must never be passed to a logger.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "base/erro.h"

namespace base {

enum class NivelLog { erro, aviso, info, depuracao };

// The logger of `alvo`, created on first use and the same object after.
// Safe to call from any thread.
std::shared_ptr<spdlog::logger> logger(std::string_view alvo);

// Attaches (once) a stderr sink that shows events at `minimo` and above:
// "[2025-03-04 10:11:12.345] [WARN] [drive_core::sync] message".
void iniciar_log_stderr(NivelLog minimo = NivelLog::info);

// Keeps the events of `alvo` off the stderr sink; they still reach the log
// file and captures. For a part that must stay silent on the terminal.
void fora_do_stderr(std::string_view alvo);

struct OpcoesArquivoLog {
  // Created with its missing parents, private to the user (0700).
  std::filesystem::path pasta;
  std::string nome = "lexoria-helper.log";
  NivelLog minimo = NivelLog::info;
  // Past this size the file is renamed to "<stem>.1<ext>" (the older ones
  // moving up) and a fresh file begins.
  std::size_t tamanho_maximo = 5u << 20;
  std::size_t arquivos_antigos = 3;
};

// A rotated log file (mode 0600, every event written through at once, in
// the stderr form) fed by every logger while the object lives.
class ArquivoLog {
 public:
  static Resultado<ArquivoLog> abrir(const OpcoesArquivoLog& opcoes);
  ArquivoLog(ArquivoLog&&) noexcept = default;
  ArquivoLog& operator=(ArquivoLog&&) = delete;
  ~ArquivoLog();

  const std::filesystem::path& caminho() const { return caminho_; }

 private:
  ArquivoLog(std::filesystem::path caminho, std::shared_ptr<spdlog::sinks::sink> sink)
      : caminho_(std::move(caminho)), sink_(std::move(sink)) {}
  std::filesystem::path caminho_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// Name used for a level in texts: "ERROR", "WARN", "INFO", "DEBUG".
std::string_view nome_nivel(NivelLog nivel);

struct EventoLog {
  std::string alvo;
  NivelLog nivel;
  std::string mensagem;

  bool operator==(const EventoLog&) const = default;
};

// The stderr form of one event, newline included. Line breaks inside the
// message are written as "\n" and "\r" so that an event stays one line.
std::string linha_de_log(const EventoLog& evento, std::chrono::system_clock::time_point quando);

// Records every event of every logger (DEBUG included) while alive.
// Thread-safe: events may arrive from any thread while a test reads them.
class CapturaLog {
 public:
  CapturaLog();
  ~CapturaLog();
  CapturaLog(const CapturaLog&) = delete;
  CapturaLog& operator=(const CapturaLog&) = delete;

  std::vector<EventoLog> eventos() const;
  // Events of one target only.
  std::vector<EventoLog> eventos(std::string_view alvo) const;
  // Whether any event's message contains `trecho`.
  bool contem(std::string_view trecho) const;
  void limpar();

  struct Estado;

 private:
  std::shared_ptr<Estado> estado_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace base
