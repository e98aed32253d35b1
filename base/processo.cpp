#include "base/processo.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace base {

namespace {

using Monotono = std::chrono::steady_clock;

std::string erro_sistema(int numero) { return std::strerror(numero); }

void fechar_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

struct Tubo {
  int leitura = -1;
  int escrita = -1;
  ~Tubo() {
    fechar_fd(leitura);
    fechar_fd(escrita);
  }
};

Resultado<void> abrir_tubo(Tubo& t) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return falha(fmt::format("não consegui criar um tubo: {}", erro_sistema(errno)));
  }
  t.leitura = fds[0];
  t.escrita = fds[1];
  return {};
}

EstadoSaida estado_de(int status) {
  EstadoSaida e;
  if (WIFEXITED(status)) {
    e.codigo = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.sinal = WTERMSIG(status);
  }
  return e;
}

// The child's environment: ours, with the given variables replaced or added.
std::vector<std::string> montar_ambiente(
    const std::vector<std::pair<std::string, std::string>>& extras) {
  std::vector<std::string> ambiente;
  for (char** e = environ; e && *e; ++e) {
    std::string_view var(*e);
    const auto nome = var.substr(0, var.find('='));
    bool trocado = false;
    for (const auto& [n, v] : extras) trocado = trocado || n == nome;
    if (!trocado) ambiente.emplace_back(var);
  }
  for (const auto& [n, v] : extras) ambiente.push_back(n + "=" + v);
  return ambiente;
}

struct Destinos {
  bool tubo_saida;
  bool tubo_erros;
};

struct Iniciado {
  pid_t pid;
  int fd_saida;
  int fd_erros;
};

Resultado<Iniciado> iniciar_filho(const std::vector<std::string>& argv, Destinos destinos,
                                  const OpcoesProcesso& opcoes) {
  if (argv.empty() || argv[0].empty()) return falha("comando vazio");
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) {
      return falha(fmt::format("argumento com byte nulo em {}", argv[0]));
    }
  }

  Tubo saida, erros;
  if (destinos.tubo_saida) {
    if (auto r = abrir_tubo(saida); !r) return std::unexpected(r.error());
  }
  if (destinos.tubo_erros) {
    if (auto r = abrir_tubo(erros); !r) return std::unexpected(r.error());
  }

  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  struct Limpeza {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Limpeza() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } limpeza{&acoes, &atributos};

  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  if (destinos.tubo_saida) {
    posix_spawn_file_actions_adddup2(&acoes, saida.escrita, 1);
  } else {
    posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
  }
  if (destinos.tubo_erros) {
    posix_spawn_file_actions_adddup2(&acoes, erros.escrita, 2);
  } else {
    posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
  }
  if (opcoes.diretorio) {
    posix_spawn_file_actions_addchdir_np(&acoes, opcoes.diretorio->c_str());
  }

  // The child starts with default signal handling and nothing blocked,
  // whatever this process ignores (SIGPIPE) or masks.
  sigset_t padrao, vazio;
  sigfillset(&padrao);
  sigdelset(&padrao, SIGKILL);
  sigdelset(&padrao, SIGSTOP);
  sigemptyset(&vazio);
  posix_spawnattr_setsigdefault(&atributos, &padrao);
  posix_spawnattr_setsigmask(&atributos, &vazio);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> ambiente = montar_ambiente(opcoes.ambiente);
  std::vector<char*> env;
  for (auto& e : ambiente) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &acoes, &atributos, args.data(), env.data());
  if (rc != 0) {
    return falha(fmt::format("não consegui iniciar {}: {}", argv[0], erro_sistema(rc)));
  }
  Iniciado iniciado{pid, saida.leitura, erros.leitura};
  saida.leitura = -1;
  erros.leitura = -1;
  return iniciado;
}

Resultado<EstadoSaida> esperar_pid(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return estado_de(status);
    if (r < 0 && errno == EINTR) continue;
    return falha(fmt::format("não consegui esperar o processo {}: {}", pid, erro_sistema(errno)));
  }
}

// Reads what is available on `fd` into `destino`; false at end of file or
// on a read error.
bool ler_disponivel(int fd, std::string& destino) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      destino.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

std::string EstadoSaida::descricao() const {
  if (codigo) return fmt::format("código {}", *codigo);
  if (sinal) return fmt::format("sinal {}", *sinal);
  return "estado desconhecido";
}

Resultado<SaidaProcesso> executar(const std::vector<std::string>& argv,
                                  const OpcoesProcesso& opcoes) {
  auto iniciado = iniciar_filho(argv, {true, true}, opcoes);
  if (!iniciado) return std::unexpected(iniciado.error());
  int fds[2] = {iniciado->fd_saida, iniciado->fd_erros};
  SaidaProcesso resultado;
  std::string* destinos[2] = {&resultado.saida, &resultado.erros};

  std::optional<Monotono::time_point> prazo;
  if (opcoes.limite) prazo = Monotono::now() + *opcoes.limite;
  bool esgotado = false;
  // A child may leave a background process holding our pipes (a daemon
  // that forgot to close its output). Once the child itself has ended, what
  // is still buffered is read for a short grace period, then the pipes are
  // let go instead of waiting for an end of file that may never come.
  std::optional<EstadoSaida> estado;
  std::optional<Monotono::time_point> fim_da_graca;
  constexpr auto kGraca = std::chrono::milliseconds(200);
  constexpr int kVerificacaoMs = 50;

  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd pfds[2];
    nfds_t n = 0;
    int indice[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        pfds[n] = {fds[i], POLLIN, 0};
        indice[n++] = i;
      }
    }
    const auto agora = Monotono::now();
    if (fim_da_graca && agora >= *fim_da_graca) break;
    if (prazo && agora >= *prazo) {
      esgotado = true;
      break;
    }
    int espera = kVerificacaoMs;
    if (prazo) {
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(*prazo - agora);
      espera = static_cast<int>(std::min<long long>(resta.count() + 1, espera));
    }
    const int r = ::poll(pfds, n, espera);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (pfds[k].revents == 0) continue;
      const int i = indice[k];
      if (!ler_disponivel(fds[i], *destinos[i])) fechar_fd(fds[i]);
    }
    if (!estado) {
      int status = 0;
      if (::waitpid(iniciado->pid, &status, WNOHANG) == iniciado->pid) {
        estado = estado_de(status);
        fim_da_graca = Monotono::now() + kGraca;
      }
    }
  }
  fechar_fd(fds[0]);
  fechar_fd(fds[1]);

  if (esgotado) {
    matar_arvore(iniciado->pid);
    esperar_pid(iniciado->pid);
    return falha(fmt::format("{} não terminou em {} ms", argv[0], opcoes.limite->count()),
                 TipoErro::tempo_esgotado);
  }
  if (!estado) {
    auto e = esperar_pid(iniciado->pid);
    if (!e) return std::unexpected(e.error());
    estado = *e;
  }
  resultado.estado = *estado;
  return resultado;
}

// ---------------------------------------------------------------------------

Resultado<ProcessoFilho> ProcessoFilho::iniciar(const std::vector<std::string>& argv,
                                                DestinoSaida saida, DestinoSaida erros,
                                                const OpcoesProcesso& opcoes) {
  auto iniciado = iniciar_filho(
      argv, {saida == DestinoSaida::tubo, erros == DestinoSaida::tubo}, opcoes);
  if (!iniciado) return std::unexpected(iniciado.error());
  ProcessoFilho p;
  p.pid_ = iniciado->pid;
  p.fd_saida_ = iniciado->fd_saida;
  p.fd_erros_ = iniciado->fd_erros;
  return p;
}

ProcessoFilho::ProcessoFilho(ProcessoFilho&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      fd_saida_(std::exchange(o.fd_saida_, -1)),
      fd_erros_(std::exchange(o.fd_erros_, -1)),
      pendente_erros_(std::move(o.pendente_erros_)),
      estado_(std::move(o.estado_)) {}

ProcessoFilho& ProcessoFilho::operator=(ProcessoFilho&& o) noexcept {
  if (this != &o) {
    fechar();
    pid_ = std::exchange(o.pid_, -1);
    fd_saida_ = std::exchange(o.fd_saida_, -1);
    fd_erros_ = std::exchange(o.fd_erros_, -1);
    pendente_erros_ = std::move(o.pendente_erros_);
    estado_ = std::move(o.estado_);
  }
  return *this;
}

ProcessoFilho::~ProcessoFilho() { fechar(); }

void ProcessoFilho::fechar() {
  fechar_fd(fd_saida_);
  fechar_fd(fd_erros_);
}

Resultado<std::optional<std::string>> ProcessoFilho::ler_linha_erros(
    std::chrono::milliseconds limite) {
  if (fd_erros_ < 0 && pendente_erros_.empty()) return std::optional<std::string>();
  const auto prazo = Monotono::now() + limite;
  for (;;) {
    if (const auto fim = pendente_erros_.find('\n'); fim != std::string::npos) {
      std::string linha = pendente_erros_.substr(0, fim);
      pendente_erros_.erase(0, fim + 1);
      if (!linha.empty() && linha.back() == '\r') linha.pop_back();
      return std::optional<std::string>(std::move(linha));
    }
    if (fd_erros_ < 0) {
      // End of file: what is left is the last line, unterminated.
      if (pendente_erros_.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::exchange(pendente_erros_, {}));
    }
    const auto resta =
        std::chrono::duration_cast<std::chrono::milliseconds>(prazo - Monotono::now());
    if (resta.count() <= 0) {
      return falha("nenhuma linha completa no erro padrão dentro do prazo",
                   TipoErro::tempo_esgotado);
    }
    pollfd pfd{fd_erros_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(resta.count() + 1, 1 << 30)));
    if (r < 0 && errno != EINTR) {
      return falha(fmt::format("não consegui ler o erro padrão: {}", erro_sistema(errno)));
    }
    if (r > 0 && !ler_disponivel(fd_erros_, pendente_erros_)) fechar_fd(fd_erros_);
  }
}

void ProcessoFilho::drenar_em_segundo_plano() {
  const int fds_iniciais[2] = {std::exchange(fd_saida_, -1), std::exchange(fd_erros_, -1)};
  if (fds_iniciais[0] < 0 && fds_iniciais[1] < 0) return;
  std::thread([a = fds_iniciais[0], b = fds_iniciais[1]]() mutable {
    int fds[2] = {a, b};
    std::string descarte;
    while (fds[0] >= 0 || fds[1] >= 0) {
      pollfd pfds[2];
      nfds_t n = 0;
      int indice[2];
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
          pfds[n] = {fds[i], POLLIN, 0};
          indice[n++] = i;
        }
      }
      if (::poll(pfds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t k = 0; k < n; ++k) {
        if (pfds[k].revents == 0) continue;
        descarte.clear();
        if (!ler_disponivel(fds[indice[k]], descarte)) fechar_fd(fds[indice[k]]);
      }
    }
    fechar_fd(fds[0]);
    fechar_fd(fds[1]);
  }).detach();
}

Resultado<EstadoSaida> ProcessoFilho::esperar() {
  if (estado_) return *estado_;
  auto e = esperar_pid(pid_);
  if (e) estado_ = *e;
  return e;
}

Resultado<std::optional<EstadoSaida>> ProcessoFilho::verificar() {
  if (estado_) return estado_;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::optional<EstadoSaida>();
  if (r == pid_) {
    estado_ = estado_de(status);
    return estado_;
  }
  return falha(fmt::format("não consegui consultar o processo {}: {}", pid_, erro_sistema(errno)));
}

Resultado<void> ProcessoFilho::sinalizar(int sinal) {
  if (estado_) return falha(fmt::format("o processo {} já terminou", pid_));
  if (::kill(pid_, sinal) != 0) {
    return falha(fmt::format("não consegui sinalizar o processo {}: {}", pid_, erro_sistema(errno)));
  }
  return {};
}

// ---------------------------------------------------------------------------

namespace {

// The fields of /proc/<pid>/stat after the command name, which is
// parenthesised and may itself hold blanks and parentheses.
std::optional<std::vector<std::string>> campos_stat(pid_t pid) {
  std::ifstream arquivo(fmt::format("/proc/{}/stat", pid));
  if (!arquivo) return std::nullopt;
  std::stringstream conteudo;
  conteudo << arquivo.rdbuf();
  const std::string texto = conteudo.str();
  const auto fecha = texto.rfind(')');
  if (fecha == std::string::npos) return std::nullopt;
  std::istringstream resto(texto.substr(fecha + 1));
  std::vector<std::string> campos;
  for (std::string c; resto >> c;) campos.push_back(std::move(c));
  return campos;
}

// Field N of the stat line (numbered from 1, as proc(5) does) sits at
// index N - 3 after the command name.
constexpr std::size_t kCampoPpid = 4 - 3;
constexpr std::size_t kCampoInicio = 22 - 3;

std::multimap<pid_t, pid_t> filhos_por_pai() {
  std::multimap<pid_t, pid_t> filhos;
  DIR* dir = ::opendir("/proc");
  if (!dir) return filhos;
  while (dirent* e = ::readdir(dir)) {
    char* fim = nullptr;
    const long pid = std::strtol(e->d_name, &fim, 10);
    if (pid <= 0 || *fim != '\0') continue;
    const auto campos = campos_stat(static_cast<pid_t>(pid));
    if (!campos || campos->size() <= kCampoPpid) continue;
    filhos.emplace(static_cast<pid_t>(std::stol((*campos)[kCampoPpid])), static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return filhos;
}

}  // namespace

namespace {

std::vector<pid_t> descendentes_em(const std::multimap<pid_t, pid_t>& filhos,
                                   const std::set<pid_t>& raizes) {
  std::vector<pid_t> achados;
  std::vector<pid_t> fila(raizes.begin(), raizes.end());
  std::set<pid_t> vistos = raizes;
  while (!fila.empty()) {
    const pid_t atual = fila.back();
    fila.pop_back();
    auto [ini, fim] = filhos.equal_range(atual);
    for (auto it = ini; it != fim; ++it) {
      if (vistos.insert(it->second).second) {
        achados.push_back(it->second);
        fila.push_back(it->second);
      }
    }
  }
  return achados;
}

}  // namespace

std::vector<pid_t> descendentes(pid_t raiz) {
  return descendentes_em(filhos_por_pai(), {raiz});
}

Resultado<std::size_t> matar_arvore(pid_t raiz) {
  if (raiz <= 0) return falha(fmt::format("pid inválido: {}", raiz));
  if (::kill(raiz, SIGSTOP) != 0) {
    return falha(fmt::format("não consegui parar o processo {}: {}", raiz, erro_sistema(errno)));
  }
  std::set<pid_t> arvore{raiz};
  // Stopped processes cannot fork, so the listing settles; a child forked
  // before its parent stopped is found on the next pass.
  for (bool novos = true; novos;) {
    novos = false;
    for (pid_t d : descendentes_em(filhos_por_pai(), arvore)) {
      arvore.insert(d);
      ::kill(d, SIGSTOP);
      novos = true;
    }
  }
  std::size_t mortos = 0;
  for (pid_t p : arvore) {
    if (::kill(p, SIGKILL) == 0) ++mortos;
  }
  return mortos;
}

Resultado<std::uint64_t> inicio_processo(pid_t pid) {
  const auto campos = campos_stat(pid);
  if (!campos || campos->size() <= kCampoInicio) {
    return falha(fmt::format("processo {} não encontrado", pid), TipoErro::not_found);
  }
  try {
    return static_cast<std::uint64_t>(std::stoull((*campos)[kCampoInicio]));
  } catch (...) {
    return falha(fmt::format("hora de início ilegível do processo {}", pid));
  }
}

}  // namespace base
