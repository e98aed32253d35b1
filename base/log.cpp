#include "base/log.h"

#include <algorithm>
#include <map>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace base {

namespace {

NivelLog nivel_de(spdlog::level::level_enum nivel) {
  switch (nivel) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return NivelLog::depuracao;
    case spdlog::level::info:
      return NivelLog::info;
    case spdlog::level::warn:
      return NivelLog::aviso;
    default:
      return NivelLog::erro;
  }
}

spdlog::level::level_enum spdlog_de(NivelLog nivel) {
  switch (nivel) {
    case NivelLog::erro:
      return spdlog::level::err;
    case NivelLog::aviso:
      return spdlog::level::warn;
    case NivelLog::info:
      return spdlog::level::info;
    case NivelLog::depuracao:
      return spdlog::level::debug;
  }
  return spdlog::level::info;
}

// Loggers are kept here rather than in spdlog's registry so that a name
// registered elsewhere can never make `logger` fail.
struct Registro {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> distribuidor =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::once_flag stderr_instalado;
};

Registro& registro() {
  static auto* r = new Registro();  // never destroyed: loggers outlive statics
  return *r;
}

class FormatadorNivel : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const EventoLog evento{std::string(msg.logger_name.data(), msg.logger_name.size()),
                           nivel_de(msg.level),
                           std::string(msg.payload.data(), msg.payload.size())};
    const std::string linha = linha_de_log(evento, msg.time);
    dest.append(linha.data(), linha.data() + linha.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<FormatadorNivel>();
  }
};

}  // namespace

struct CapturaLog::Estado {
  mutable std::mutex mutex;
  std::vector<EventoLog> eventos;
};

namespace {

class SinkCaptura : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit SinkCaptura(std::shared_ptr<CapturaLog::Estado> estado)
      : estado_(std::move(estado)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    EventoLog evento{std::string(msg.logger_name.data(), msg.logger_name.size()),
                     nivel_de(msg.level),
                     std::string(msg.payload.data(), msg.payload.size())};
    std::lock_guard trava(estado_->mutex);
    estado_->eventos.push_back(std::move(evento));
  }
  void flush_() override {}

 private:
  std::shared_ptr<CapturaLog::Estado> estado_;
};

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view alvo) {
  auto& r = registro();
  std::lock_guard trava(r.mutex);
  auto it = r.loggers.find(alvo);
  if (it != r.loggers.end()) return it->second;
  auto novo = std::make_shared<spdlog::logger>(std::string(alvo), r.distribuidor);
  // The logger lets everything through; each sink filters for itself.
  novo->set_level(spdlog::level::debug);
  novo->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(alvo), novo);
  return novo;
}

void iniciar_log_stderr(NivelLog minimo) {
  auto& r = registro();
  std::call_once(r.stderr_instalado, [&] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(std::make_unique<FormatadorNivel>());
    sink->set_level(spdlog_de(minimo));
    r.distribuidor->add_sink(sink);
  });
}

std::string linha_de_log(const EventoLog& evento, std::chrono::system_clock::time_point quando) {
  using namespace std::chrono;
  const auto t = system_clock::to_time_t(floor<seconds>(quando));
  std::tm local{};
  localtime_r(&t, &local);
  const auto ms = duration_cast<milliseconds>(quando - floor<seconds>(quando)).count();
  std::string mensagem;
  mensagem.reserve(evento.mensagem.size());
  for (char c : evento.mensagem) {
    if (c == '\n') {
      mensagem += "\\n";
    } else if (c == '\r') {
      mensagem += "\\r";
    } else {
      mensagem.push_back(c);
    }
  }
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] [{}] [{}] {}\n",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, ms, nome_nivel(evento.nivel), evento.alvo,
                     mensagem);
}

std::string_view nome_nivel(NivelLog nivel) {
  switch (nivel) {
    case NivelLog::erro:
      return "ERROR";
    case NivelLog::aviso:
      return "WARN";
    case NivelLog::info:
      return "INFO";
    case NivelLog::depuracao:
      return "DEBUG";
  }
  return "INFO";
}

CapturaLog::CapturaLog()
    : estado_(std::make_shared<Estado>()),
      sink_(std::make_shared<SinkCaptura>(estado_)) {
  sink_->set_level(spdlog::level::trace);
  registro().distribuidor->add_sink(sink_);
}

CapturaLog::~CapturaLog() { registro().distribuidor->remove_sink(sink_); }

std::vector<EventoLog> CapturaLog::eventos() const {
  std::lock_guard trava(estado_->mutex);
  return estado_->eventos;
}

std::vector<EventoLog> CapturaLog::eventos(std::string_view alvo) const {
  std::vector<EventoLog> saida;
  std::lock_guard trava(estado_->mutex);
  for (const auto& e : estado_->eventos) {
    if (e.alvo == alvo) saida.push_back(e);
  }
  return saida;
}

bool CapturaLog::contem(std::string_view trecho) const {
  std::lock_guard trava(estado_->mutex);
  return std::any_of(estado_->eventos.begin(), estado_->eventos.end(),
                     [&](const EventoLog& e) {
                       return e.mensagem.find(trecho) != std::string::npos;
                     });
}

void CapturaLog::limpar() {
  std::lock_guard trava(estado_->mutex);
  estado_->eventos.clear();
}

}  // namespace base
