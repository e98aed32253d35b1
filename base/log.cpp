/*
 * Routes each log event from a named logger into one shared fan-out sink, which hands it to
 * whichever sinks are attached and let its level through. The stderr and file sinks turn the event
 * into text through the same formatter, which ends in `linha_de_log`, while the capture sink
 * stores it as data. Loggers, the fan-out and the set of silenced targets live in one process-wide
 * registry. Since loggers hold the fan-out and not the sinks behind it, a sink attached late also
 * serves loggers created earlier.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace base {

namespace {

// Folds spdlog's wider scale into four levels: trace joins debug, and critical falls into the
// default branch with err.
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
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return spdlog::level::info;
}

// Loggers are kept here rather than in spdlog's registry so that a name
// registered elsewhere can never make `logger` fail.
struct Registro {
  // Guards `loggers` only; the fan-out is a `_mt` sink and locks itself.
  std::mutex mutex;
  // `std::less<>` lets a lookup by `string_view` run without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> distribuidor =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::once_flag stderr_instalado;
  // Separate from `mutex` because the stderr sink takes it for each event it receives, which
  // should not compete with logger lookups.
  std::mutex mutex_fora_do_stderr;
  std::set<std::string, std::less<>> fora_do_stderr;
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
  // The formatter has no state, so a fresh one equals a copy.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<FormatadorNivel>();
  }
};

bool mostrar_no_stderr(std::string_view alvo) {
  auto& r = registro();
  std::lock_guard trava(r.mutex_fora_do_stderr);
  return !r.fora_do_stderr.contains(alvo);
}

class SinkStderr : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // `base_sink` already holds its own mutex here, so lines from several threads do not mix.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!mostrar_no_stderr(std::string_view(msg.logger_name.data(), msg.logger_name.size()))) return;
    spdlog::memory_buf_t linha;
    formatter_->format(msg, linha);
    std::fwrite(linha.data(), 1, linha.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

// Written through at every event: the file is what a user sends to support
// after a crash, so nothing may wait in a buffer.
class SinkArquivo : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The inner sink is the unlocked `_st` kind; it relies on this class's `base_sink` mutex, so it
  // must be reached only through this object.
  explicit SinkArquivo(std::unique_ptr<spdlog::sinks::rotating_file_sink_st> arquivo)
      : arquivo_(std::move(arquivo)) {
    arquivo_->set_formatter(std::make_unique<FormatadorNivel>());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    arquivo_->log(msg);
    arquivo_->flush();
  }
  void flush_() override { arquivo_->flush(); }
  // The line form is fixed on the inner sink by the constructor; these empty overrides make a
  // format set through the fan-out a no-op here.
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}
  void set_pattern_(const std::string&) override {}

 private:
  std::unique_ptr<spdlog::sinks::rotating_file_sink_st> arquivo_;
};

std::string descrever_errno(int numero) { return std::generic_category().message(numero); }

// The folder and its missing parents, each made private to the user, as the
// XDG base directories ask of the state folder.
Resultado<void> criar_pasta_privada(const std::filesystem::path& pasta) {
  std::filesystem::path parcial;
  // Builds the path one component at a time: "/a/b" tries "/", "/a", then "/a/b". EEXIST counts as
  // success, which also covers another process creating the folder first.
  for (const auto& parte : pasta) {
    parcial /= parte;
    if (::mkdir(parcial.c_str(), 0700) != 0 && errno != EEXIST)
      return falha(fmt::format("create {}: {}", parcial.string(), descrever_errno(errno)));
  }
  struct stat st{};
  // `lstat` does not follow a link in the last component, so a symbolic link there is refused
  // below as not being a folder.
  if (::lstat(pasta.c_str(), &st) != 0)
    return falha(fmt::format("{}: {}", pasta.string(), descrever_errno(errno)));
  if (!S_ISDIR(st.st_mode)) return falha(fmt::format("{} is not a folder", pasta.string()));
  // An existing folder of ours with mode 0755 is tightened to 0700; parents that already existed
  // keep their modes.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::chmod(pasta.c_str(), 0700) != 0)
    return falha(fmt::format("chmod {}: {}", pasta.string(), descrever_errno(errno)));
  return {};
}

}  // namespace

// Owned jointly by the `CapturaLog` and its sink, with one mutex for the writer and the readers.
struct CapturaLog::Estado {
  mutable std::mutex mutex;
  std::vector<EventoLog> eventos;
};

namespace {

// Uses `null_mutex` because `Estado::mutex` does the locking, and readers need that same lock.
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
  // Held across both search and insertion, so two threads asking for the same new target get one
  // object.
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
  // The first call decides the level: after a call with `info`, a later one with `depuracao`
  // changes nothing.
  std::call_once(r.stderr_instalado, [&] {
    auto sink = std::make_shared<SinkStderr>();
    sink->set_formatter(std::make_unique<FormatadorNivel>());
    sink->set_level(spdlog_de(minimo));
    r.distribuidor->add_sink(sink);
  });
}

// Matches the exact target name, so silencing "a::b" leaves "a::b::c" visible. Repeated calls are
// harmless.
void fora_do_stderr(std::string_view alvo) {
  auto& r = registro();
  std::lock_guard trava(r.mutex_fora_do_stderr);
  r.fora_do_stderr.emplace(alvo);
}

Resultado<ArquivoLog> ArquivoLog::abrir(const OpcoesArquivoLog& opcoes) {
  if (auto pasta = criar_pasta_privada(opcoes.pasta); !pasta) return std::unexpected(pasta.error());
  const auto caminho = opcoes.pasta / opcoes.nome;
  spdlog::file_event_handlers eventos;
  // spdlog opens with fopen, whose files take the umask's mode: each file,
  // the first and every one after a rotation, is made 0600 before that.
  eventos.before_open = [](const spdlog::filename_t& nome) {
    // Without O_TRUNC, existing content survives. The mode argument applies only on creation,
    // hence the `fchmod` for a file that was already there.
    const int fd = ::open(nome.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) spdlog::throw_spdlog_ex("cannot create log file " + nome, errno);
    ::fchmod(fd, 0600);
    ::close(fd);
  };
  // Keeps the log descriptor from being inherited by programs started through exec.
  eventos.after_open = [](const spdlog::filename_t&, std::FILE* arquivo) {
    ::fcntl(::fileno(arquivo), F_SETFD, FD_CLOEXEC);
  };
  std::unique_ptr<spdlog::sinks::rotating_file_sink_st> rotativo;
  try {
    // `false` means no rotation on opening, so a restart continues the current file. With the
    // default options, at most four files of about 5 MiB each remain.
    rotativo = std::make_unique<spdlog::sinks::rotating_file_sink_st>(
        caminho.string(), opcoes.tamanho_maximo, opcoes.arquivos_antigos, false, eventos);
  } catch (const spdlog::spdlog_ex& e) {
    return falha(fmt::format("log file {}: {}", caminho.string(), e.what()));
  }
  auto sink = std::make_shared<SinkArquivo>(std::move(rotativo));
  sink->set_level(spdlog_de(opcoes.minimo));
  registro().distribuidor->add_sink(sink);
  return ArquivoLog(caminho, std::move(sink));
}

ArquivoLog::~ArquivoLog() {
  // A moved-from object has a null `sink_`, so the temporary left behind when `abrir` returns does
  // not detach the sink.
  if (sink_) registro().distribuidor->remove_sink(sink_);
}

std::string linha_de_log(const EventoLog& evento, std::chrono::system_clock::time_point quando) {
  using namespace std::chrono;
  // `floor` keeps the milliseconds within 0 to 999 even before the epoch: -0.25 s gives second -1
  // and 750 ms.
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
  // `tm` counts years from 1900 and months from 0, so 125 and 2 print as 2025-03.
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

// Removal takes the fan-out's lock, so it waits for an event being delivered and none arrives
// afterwards.
CapturaLog::~CapturaLog() { registro().distribuidor->remove_sink(sink_); }

std::vector<EventoLog> CapturaLog::eventos() const {
  std::lock_guard trava(estado_->mutex);
  // Returns a copy made under the lock, so the caller can walk it while new events arrive.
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
