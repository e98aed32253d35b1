/*
 * Starts child processes with fork and exec and collects their output and exit state.
 * iniciar_filho prepares everything before the fork, then reads a close-on-exec pipe to learn
 * whether exec worked; executar and ProcessoFilho::iniciar both go through it. executar runs a
 * command to its end and gathers both streams under an optional time limit, while ProcessoFilho
 * keeps the pid and pipe ends so the caller can read lines, drain, signal and wait. Once a
 * ProcessoFilho has seen its child end, it answers from the stored state, because a pid can be
 * reaped just once.
 */
#include "base/processo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/arvore_processos.h"

extern char** environ;

namespace base {

namespace {

using Monotono = std::chrono::steady_clock;

std::string erro_sistema(int numero) { return std::strerror(numero); }

// Resets the variable to -1, so closing twice is harmless and the polling loops can use -1 as the
// mark of a finished stream.
void fechar_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Closes whichever ends it still holds on every return path of iniciar_filho. An end is handed to
// someone else by setting its field to -1.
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
  // Close-on-exec is set as the pipe is created, so a program started at the same moment by
  // another thread cannot inherit an end and hold back end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return falha(fmt::format("não consegui criar um tubo: {}", erro_sistema(errno)));
  }
  t.leitura = fds[0];
  t.escrita = fds[1];
  return {};
}

// Fills in the exit code or the signal, not both; a status of neither kind leaves both empty.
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
    // A variable named in `extras` is left out here and appended below. With PATH=/usr/bin in our
    // environment and an extra {PATH, /opt/bin}, the child gets the single entry PATH=/opt/bin.
    for (const auto& [n, v] : extras) trocado = trocado || n == nome;
    if (!trocado) ambiente.emplace_back(var);
  }
  for (const auto& [n, v] : extras) ambiente.push_back(n + "=" + v);
  return ambiente;
}

// True asks for a pipe on that stream; false connects it to /dev/null.
struct Destinos {
  bool tubo_saida;
  bool tubo_erros;
};

// Plain numbers with no destructor: whoever receives this must close the descriptors and wait for
// the pid. A stream that was not piped has -1.
struct Iniciado {
  pid_t pid;
  int fd_saida;
  int fd_erros;
};

// The program file for argv[0]: as given when it holds a "/", otherwise the
// first executable regular file of that name on our PATH. Resolved before
// the fork, since the child may only make async-signal-safe calls.
Resultado<std::string> resolver_programa(const std::string& nome) {
  // No check is made here; if the file is missing, execve fails in the child and its errno comes
  // back through the error pipe.
  if (nome.find('/') != std::string::npos) return nome;
  const char* path = std::getenv("PATH");
  std::string_view resto = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto dois = resto.find(':');
    std::string pasta(resto.substr(0, dois));
    // An empty PATH entry means the current folder: "/usr/bin::/bin" is tried as /usr/bin, then
    // ".", then /bin.
    if (pasta.empty()) pasta = ".";
    std::string candidato = pasta + "/" + nome;
    struct stat info {};
    if (::stat(candidato.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidato.c_str(), X_OK) == 0) {
      return candidato;
    }
    // The last entry has no colon after it, so the loop must stop before `dois + 1` is computed
    // from npos.
    if (dois == std::string_view::npos) break;
    resto.remove_prefix(dois + 1);
  }
  return falha(fmt::format("não consegui iniciar {}: {}", nome, erro_sistema(ENOENT)));
}

// Everything the child does between fork and exec, prepared in advance.
struct PlanoFilho {
  // The pointers borrow from locals of iniciar_filho, which stay valid in the child because fork
  // copies the address space. Nothing may be added to the plan after the fork, as allocating is
  // not async-signal-safe.
  const char* programa;
  char* const* argv;
  char* const* envp;
  const char* diretorio;  // nullptr: stay
  // {our descriptor, its number in the child}, standard streams included.
  std::vector<std::pair<int, int>> descritores;
  int maior_alvo;
  int limite_descritores;  // the highest descriptor number this process may hold, plus one
  int erro_exec;  // write end of the pipe that carries exec's errno back
  int sinal_ao_fim_do_pai;  // 0: none
  pid_t pai;
};

// Closes [de, ate]. close_range came with Linux 5.9; on an older kernel the
// descriptors are closed one by one up to the process's limit.
void fechar_faixa(int de, int ate, int limite) {
  // An empty range is normal: when the error pipe sits right above the highest target, nothing
  // lies between them.
  if (de > ate) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(de), static_cast<unsigned>(ate), 0u) == 0) return;
  // The limit keeps this loop finite when `ate` is the largest int.
  for (int fd = de; fd <= ate && fd < limite; ++fd) ::close(fd);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void preparar_e_executar(const PlanoFilho& plano) {
  // Every source, and the error pipe, is first copied above every target,
  // so that placing one descriptor never overwrites another still needed.
  int acima = plano.maior_alvo + 1;
  // With targets 0 to 2, sources 9, 4 and 6, and the error pipe at 8, `acima` ends as 10: one
  // above the highest number in use by the plan.
  for (const auto& [origem, alvo] : plano.descritores) acima = std::max(acima, origem + 1);
  acima = std::max(acima, plano.erro_exec + 1);
  // Takes the lowest free number from `acima` up. The copy must be close-on-exec too, or the
  // parent would not see end of file when exec succeeds.
  int erro = ::fcntl(plano.erro_exec, F_DUPFD_CLOEXEC, acima);
  if (erro < 0) erro = plano.erro_exec;
  // Sends the errno as a raw int, which the parent reads back whole. _exit skips exit handlers and
  // stdio flushing, which would otherwise repeat output buffered by the parent.
  auto morrer = [&](int numero) {
    while (::write(erro, &numero, sizeof numero) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  if (plano.sinal_ao_fim_do_pai != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plano.sinal_ao_fim_do_pai) != 0) morrer(errno);
    // The parent may have ended before the signal was armed.
    if (::getppid() != plano.pai) ::_exit(127);
  }
  // Ignored signals stay ignored across exec, so without this a SIGPIPE ignored by us would be
  // ignored by the program too. SIGKILL and SIGSTOP cannot be changed.
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    struct sigaction padrao {};
    padrao.sa_handler = SIG_DFL;
    ::sigaction(s, &padrao, nullptr);
  }
  // The mask also survives exec. It is cleared after the handlers are reset, so a signal that was
  // blocked meets the default action and not one of our handlers.
  sigset_t vazio;
  sigemptyset(&vazio);
  ::sigprocmask(SIG_SETMASK, &vazio, nullptr);

  // A fixed array on the stack, since the child may not allocate. The 64 places include the three
  // standard streams, leaving 61 for the caller's descriptors.
  constexpr std::size_t kMaximo = 64;
  int copias[kMaximo];
  const std::size_t n = plano.descritores.size();
  if (n > kMaximo) morrer(EMFILE);
  for (std::size_t k = 0; k < n; ++k) {
    // Copying all sources first lets targets overlap them. For {5 to 6, 6 to 5}, a direct dup2(5,
    // 6) would destroy the old 6 before it was placed; from copies above `erro`, both arrive
    // intact.
    copias[k] = ::fcntl(plano.descritores[k].first, F_DUPFD_CLOEXEC, erro + 1);
    if (copias[k] < 0) morrer(errno);
  }
  for (std::size_t k = 0; k < n; ++k) {
    // dup2 leaves the new descriptor without close-on-exec.
    if (::dup2(copias[k], plano.descritores[k].second) < 0) morrer(errno);
  }
  // Nothing else of ours reaches the program: every descriptor that is not a
  // target closes here, but the error pipe, which closes itself at exec.
  for (int fd = 0; fd <= plano.maior_alvo; ++fd) {
    // Closes the gaps between targets: with targets 0, 1, 2 and 5, descriptors 3 and 4 go.
    bool alvo = false;
    for (const auto& d : plano.descritores) alvo = alvo || d.second == fd;
    if (!alvo) ::close(fd);
  }
  // The two ranges leave out `erro` alone. With a highest target of 2 and `erro` at 10, they cover
  // 3 to 9 and 11 upward, the temporary copies included.
  fechar_faixa(plano.maior_alvo + 1, erro - 1, plano.limite_descritores);
  fechar_faixa(erro + 1, std::numeric_limits<int>::max(), plano.limite_descritores);

  // The folder changes before execve, so a program given by a relative path is looked up from the
  // new folder.
  if (plano.diretorio && ::chdir(plano.diretorio) != 0) morrer(errno);
  ::execve(plano.programa, plano.argv, plano.envp);
  // execve returns only on failure, so reaching this line means errno holds the reason.
  morrer(errno);
}

// Blocks until the child has either executed the program or reported why it could not. On success
// the parent's copies of the output write ends close as the pipes are destroyed on return;
// otherwise the reader would wait for an end of file held back by itself.
Resultado<Iniciado> iniciar_filho(const std::vector<std::string>& argv, Destinos destinos,
                                  const OpcoesProcesso& opcoes) {
  if (argv.empty() || argv[0].empty()) return falha("comando vazio");
  for (const auto& a : argv) {
    // C strings end at the first null byte, so such an argument would reach the program cut short.
    if (a.find('\0') != std::string::npos) {
      return falha(fmt::format("argumento com byte nulo em {}", argv[0]));
    }
  }
  for (const auto& [origem, alvo] : opcoes.descritores) {
    // Targets 0 to 2 are refused because the standard streams are set by `destinos`.
    if (origem < 0 || alvo <= 2) {
      return falha(fmt::format("descritor inválido para {}: {} -> {}", argv[0], origem, alvo));
    }
  }
  auto programa = resolver_programa(argv[0]);
  if (!programa) return std::unexpected(programa.error());

  Tubo saida, erros, erro_exec;
  if (destinos.tubo_saida) {
    if (auto r = abrir_tubo(saida); !r) return std::unexpected(r.error());
  }
  if (destinos.tubo_erros) {
    if (auto r = abrir_tubo(erros); !r) return std::unexpected(r.error());
  }
  if (auto r = abrir_tubo(erro_exec); !r) return std::unexpected(r.error());
  const int nulo = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nulo < 0) {
    return falha(fmt::format("não consegui abrir /dev/null: {}", erro_sistema(errno)));
  }
  struct FecharNulo {
    int fd;
    ~FecharNulo() { ::close(fd); }
  } fechar_nulo{nulo};

  PlanoFilho plano{};
  plano.descritores = {{nulo, 0},
                       {destinos.tubo_saida ? saida.escrita : nulo, 1},
                       {destinos.tubo_erros ? erros.escrita : nulo, 2}};
  plano.maior_alvo = 2;
  // sysconf gives -1 when there is no fixed limit; the fallback is then 1 << 20, or 1048576.
  const long limite = ::sysconf(_SC_OPEN_MAX);
  plano.limite_descritores = limite > 0 && limite < std::numeric_limits<int>::max()
                                 ? static_cast<int>(limite)
                                 : 1 << 20;
  for (const auto& d : opcoes.descritores) {
    plano.descritores.push_back(d);
    plano.maior_alvo = std::max(plano.maior_alvo, d.second);
  }

  std::vector<char*> args;
  // execve's signature wants non-const pointers but it does not write to the strings. They belong
  // to `argv`, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> ambiente = montar_ambiente(opcoes.ambiente);
  std::vector<char*> env;
  // These point into the strings of `ambiente`, so that vector must not change from here until the
  // fork.
  for (auto& e : ambiente) env.push_back(e.data());
  env.push_back(nullptr);
  const std::string diretorio = opcoes.diretorio ? opcoes.diretorio->string() : std::string();

  plano.programa = programa->c_str();
  plano.argv = args.data();
  plano.envp = env.data();
  plano.diretorio = opcoes.diretorio ? diretorio.c_str() : nullptr;
  plano.erro_exec = erro_exec.escrita;
  plano.sinal_ao_fim_do_pai = opcoes.sinal_ao_fim_do_pai.value_or(0);
  // Read before the fork, so the child can compare it with getppid and notice that its parent is
  // already gone.
  plano.pai = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    return falha(fmt::format("não consegui iniciar {}: {}", argv[0], erro_sistema(errno)));
  }
  if (pid == 0) preparar_e_executar(plano);

  // exec closes the error pipe's write end; a number read back is the
  // errno that kept the program from starting.
  fechar_fd(erro_exec.escrita);
  // The parent's own write end had to be closed first: while it stayed open, this read would not
  // reach end of file after a successful exec.
  int numero = 0;
  ssize_t lidos;
  do {
    lidos = ::read(erro_exec.leitura, &numero, sizeof numero);
  } while (lidos < 0 && errno == EINTR);
  // A whole int means the start failed; end of file gives 0 bytes and means the program is
  // running.
  if (lidos == static_cast<ssize_t>(sizeof numero)) {
    int status = 0;
    // The failed child is reaped here because the caller gets no pid to wait for.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return falha(fmt::format("não consegui iniciar {}: {}", argv[0], erro_sistema(numero)));
  }
  Iniciado iniciado{pid, saida.leitura, erros.leitura};
  // Hands the read ends over to `iniciado`; otherwise the destructors would close them on return.
  saida.leitura = -1;
  erros.leitura = -1;
  return iniciado;
}

// Blocks until the child ends, retrying when a signal interrupts the wait. It reaps the pid, so a
// second wait for the same child would fail.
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
    // One successful read per call. The pipes are blocking, so callers poll first; reading a
    // silent pipe would hang.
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

// Both streams are polled together: reading one to its end first could leave the child stuck on a
// full pipe for the other.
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
  // Waits are cut into slices of 50 ms so that the child's end is noticed even when the pipes stay
  // silent.
  constexpr int kVerificacaoMs = 50;

  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd pfds[2];
    nfds_t n = 0;
    int indice[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        pfds[n] = {fds[i], POLLIN, 0};
        // Closed streams are skipped, so positions in `pfds` shift. With only the error stream
        // open, pfds[0] is that stream and indice[0] is 1.
        indice[n++] = i;
      }
    }
    const auto agora = Monotono::now();
    // Checked before the time limit, so a child that has already ended is not reported as timed
    // out when both moments have passed.
    if (fim_da_graca && agora >= *fim_da_graca) break;
    if (prazo && agora >= *prazo) {
      esgotado = true;
      break;
    }
    int espera = kVerificacaoMs;
    if (prazo) {
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(*prazo - agora);
      // The cast rounds down, so 0.4 ms left would become 0 and poll would spin; adding 1 makes it
      // a real wait.
      espera = static_cast<int>(std::min<long long>(resta.count() + 1, espera));
    }
    const int r = ::poll(pfds, n, espera);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      // Hang-up and error flags count as well as data: the read then finds end of file or an
      // error, and the stream is closed.
      if (pfds[k].revents == 0) continue;
      const int i = indice[k];
      if (!ler_disponivel(fds[i], *destinos[i])) fechar_fd(fds[i]);
    }
    // Asked until it succeeds once; after that the pid is reaped and may belong to another
    // process.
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

  // On expiry the output read so far is dropped and the caller gets a tempo_esgotado error
  // instead.
  if (esgotado) {
    matar_arvore(iniciado->pid);
    esperar_pid(iniciado->pid);
    return falha(fmt::format("{} não terminou em {} ms", argv[0], opcoes.limite->count()),
                 TipoErro::tempo_esgotado);
  }
  // Reached when both streams ended before the child was seen to exit, for example when it closed
  // its output early.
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

// The source is left with -1 everywhere, so its destructor closes nothing that now belongs to this
// object.
ProcessoFilho::ProcessoFilho(ProcessoFilho&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      fd_saida_(std::exchange(o.fd_saida_, -1)),
      fd_erros_(std::exchange(o.fd_erros_, -1)),
      pendente_erros_(std::move(o.pendente_erros_)),
      estado_(std::move(o.estado_)) {}

ProcessoFilho& ProcessoFilho::operator=(ProcessoFilho&& o) noexcept {
  // Without this test, a self-move would close the descriptors it is about to keep.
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

// Closes our pipe ends and nothing more: the child is neither signalled nor waited for.
ProcessoFilho::~ProcessoFilho() { fechar(); }

void ProcessoFilho::fechar() {
  fechar_fd(fd_saida_);
  fechar_fd(fd_erros_);
}

// An empty optional means the end of the stream, while an empty string is a blank line. The time
// limit covers the whole call, however many reads a line takes.
Resultado<std::optional<std::string>> ProcessoFilho::ler_linha_erros(
    std::chrono::milliseconds limite) {
  if (fd_erros_ < 0 && pendente_erros_.empty()) return std::optional<std::string>();
  const auto prazo = Monotono::now() + limite;
  for (;;) {
    // The buffer is searched before polling because one read may bring several lines. From
    // "a\r\nb\nc" the calls give "a", then "b" without touching the pipe, while "c" waits for its
    // newline or the end of the stream.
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
    // A partial line stays in `pendente_erros_`, so a later call carries on from it after a
    // timeout.
    if (resta.count() <= 0) {
      return falha("nenhuma linha completa no erro padrão dentro do prazo",
                   TipoErro::tempo_esgotado);
    }
    pollfd pfd{fd_erros_, POLLIN, 0};
    // The cap at 1 << 30 ms, about twelve days, keeps the value within an int; a longer limit just
    // goes round the loop again.
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(resta.count() + 1, 1 << 30)));
    if (r < 0 && errno != EINTR) {
      return falha(fmt::format("não consegui ler o erro padrão: {}", erro_sistema(errno)));
    }
    if (r > 0 && !ler_disponivel(fd_erros_, pendente_erros_)) fechar_fd(fd_erros_);
  }
}

// Keeps the child from stalling on a full pipe once nobody wants its output. Afterwards
// ler_linha_erros can return only what was already buffered.
void ProcessoFilho::drenar_em_segundo_plano() {
  // The descriptors now belong to the thread, which holds copies of the numbers and does not touch
  // this object, so the object may be moved or destroyed while draining goes on.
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
      // No time limit: the thread lives until every holder of the write ends has closed them.
      if (::poll(pfds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t k = 0; k < n; ++k) {
        if (pfds[k].revents == 0) continue;
        // Discards the last chunk, so memory stays bounded by one read however much the child
        // writes.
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
  // Only a successful wait is stored; after an error the next call asks again.
  if (e) estado_ = *e;
  return e;
}

Resultado<std::optional<EstadoSaida>> ProcessoFilho::verificar() {
  if (estado_) return estado_;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // Zero means the child is still running, returned as an empty optional and not as an error.
  if (r == 0) return std::optional<EstadoSaida>();
  if (r == pid_) {
    estado_ = estado_de(status);
    return estado_;
  }
  return falha(fmt::format("não consegui consultar o processo {}: {}", pid_, erro_sistema(errno)));
}

Resultado<void> ProcessoFilho::sinalizar(int sinal) {
  // After reaping, the number may name an unrelated process, so no signal is sent. A child that
  // ended but was not yet seen by esperar or verificar still passes this test, and its pid stays
  // reserved until then.
  if (estado_) return falha(fmt::format("o processo {} já terminou", pid_));
  if (::kill(pid_, sinal) != 0) {
    return falha(fmt::format("não consegui sinalizar o processo {}: {}", pid_, erro_sistema(errno)));
  }
  return {};
}

}  // namespace base
