// Starting a browser process and opening its DevTools connection.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/processo.h"
#include "base/pool_bloqueio.h"
#include "src/navegador/devtools.h"
#include "src/navegador/devtools_tubo.h"
#include "src/navegador/lancamento.h"
#include "src/navegador/processos.h"

// Command parameters are built in a statement of their own: g++ 12 rejects
// a braced JSON initialiser inside an expression that holds a co_await.
namespace lexoria {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
constexpr auto como_tupla = asio::as_tuple(use_awaitable);

// What the stderr reader learnt, shared with the launch wait.
struct EstadoFilho {
  std::mutex mutex;
  bool saiu = false;          // stderr reached its end
  std::optional<int> status;  // exit status, once reaped
  std::string cauda;          // the last stderr bytes, for the error text
};

Tarefa<void> aguardar_saida(asio::steady_timer& t, std::chrono::milliseconds ms) {
  t.expires_after(ms);
  co_await t.async_wait(como_tupla);
}

// Drains the child's stderr for its whole life (a full pipe would stall the
// browser), keeps its last lines for the error text, then reaps the child.
Tarefa<void> ler_stderr(int fd, pid_t pid, std::shared_ptr<EstadoFilho> estado) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor erro(executor, fd);
  std::string linha;
  char bloco[4096];
  for (;;) {
    auto [ec, n] = co_await erro.async_read_some(asio::buffer(bloco), como_tupla);
    if (ec) break;
    std::lock_guard trava(estado->mutex);
    for (std::size_t i = 0; i < n; ++i) {
      if (bloco[i] != '\n') {
        if (linha.size() < 8192) linha.push_back(bloco[i]);
        continue;
      }
      estado->cauda += linha;
      estado->cauda += '\n';
      if (estado->cauda.size() > 2048) estado->cauda.erase(0, estado->cauda.size() - 2048);
      linha.clear();
    }
  }
  {
    std::lock_guard trava(estado->mutex);
    estado->saiu = true;
  }
  // stderr ends when the whole tree has let go of it; the root is usually
  // gone by then, but give it time before leaving a zombie behind.
  asio::steady_timer t(executor);
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) {
      std::lock_guard trava(estado->mutex);
      estado->status = r == pid ? status : -1;
      co_return;
    }
    co_await aguardar_saida(t, std::chrono::milliseconds(100));
  }
}

// How the first exchange on a fresh pipe ended.
enum class Sonda { respondeu, terminou, esgotou };

// Blocking: asks the browser for its version and waits until a whole reply
// comes back, the pipe ends (the browser is gone) or `prazo` passes. The
// browser reads its pipe only once it is ready for commands, and sends
// nothing unasked before the first command, so nothing is lost by reading
// here before the connection takes over.
Sonda sondar_devtools(int fd_comandos, int fd_respostas,
                      std::chrono::steady_clock::time_point prazo) {
  static constexpr char kPergunta[] = R"({"id":0,"method":"Browser.getVersion"})";
  const char* p = kPergunta;
  std::size_t falta = sizeof kPergunta;  // with its NUL
  while (falta > 0) {
    const ssize_t n = ::write(fd_comandos, p, falta);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Sonda::terminou;
    p += n;
    falta -= static_cast<std::size_t>(n);
  }
  char bloco[4096];
  for (;;) {
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
        prazo - std::chrono::steady_clock::now());
    if (resta.count() <= 0) return Sonda::esgotou;
    pollfd pfd{fd_respostas, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(resta.count(), 1000)));
    if (r < 0 && errno != EINTR) return Sonda::terminou;
    if (r <= 0) continue;
    const ssize_t n = ::read(fd_respostas, bloco, sizeof bloco);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Sonda::terminou;
    if (std::memchr(bloco, '\0', static_cast<std::size_t>(n))) return Sonda::respondeu;
  }
}

class NavegadorImpl final : public Navegador {
 public:
  NavegadorImpl(std::uint32_t pid, IdentidadeProcesso inicio,
                std::shared_ptr<ConexaoDevtools> conexao, std::vector<std::string> linha,
                int largura, int altura)
      : pid_(pid), inicio_(inicio), conexao_(std::move(conexao)), linha_(std::move(linha)),
        largura_(largura), altura_(altura) {
    // A browser that has lost its DevTools connection has also lost its
    // request interception and would load whatever its pages ask for: it is
    // killed the moment the connection is found ended, unless it is closing
    // at our request.
    conexao_->ao_encerrar([pid, inicio, fechando = fechando_] {
      if (fechando->load()) return;
      // Stopped here, before this side lets go of the pipe; the wait for
      // the end is blocking work.
      plataforma_processos().interromper(pid, inicio);
      boost::asio::post(base::pool_bloqueio(),
                        [pid, inicio] { plataforma_processos().matar_arvore(pid, inicio); });
    });
  }

  ~NavegadorImpl() override {
    conexao_->fechar();
    if (fechado_.load()) {
      // It answered Browser.close and is writing its profile on its way
      // out: a kill now could lose the court's login. Only one that is
      // still there after a grace is taken down.
      boost::asio::post(base::pool_bloqueio(), [pid = pid_, inicio = inicio_] {
        auto& plataforma = plataforma_processos();
        for (int i = 0; i < 100 && inicio && plataforma.identidade(pid) == inicio; ++i) {
          plataforma.esperar_ms(100);
        }
        if (inicio && plataforma.identidade(pid) == inicio) plataforma.matar_arvore(pid, inicio);
      });
      return;
    }
    // Only the process this handle started: its id may belong to another
    // process by now.
    plataforma_processos().matar_arvore(pid_, inicio_);
  }

  std::optional<std::uint32_t> pid() const override { return pid_; }
  std::optional<std::uint64_t> inicio_processo() const override { return inicio_; }
  const std::shared_ptr<ConexaoDevtools>& conexao() const override { return conexao_; }
  const std::vector<std::string>& linha_de_comando() const override { return linha_; }

  Tarefa<base::Resultado<std::shared_ptr<Aba>>> nova_aba(std::string url) override {
    Json pedido_alvo = {{"url", url}};
    auto alvo = co_await conexao_->comando("Target.createTarget", std::move(pedido_alvo));
    if (!alvo) co_return std::unexpected(std::move(alvo.error()));
    std::string id_alvo = alvo->contains("targetId") && (*alvo)["targetId"].is_string()
                              ? (*alvo)["targetId"].get<std::string>()
                              : std::string();
    Json pedido_sessao = {{"targetId", id_alvo}, {"flatten", true}};
    auto sessao = co_await conexao_->comando("Target.attachToTarget",
                                             std::move(pedido_sessao));
    if (!sessao) co_return std::unexpected(std::move(sessao.error()));
    std::string id_sessao = sessao->contains("sessionId") && (*sessao)["sessionId"].is_string()
                                ? (*sessao)["sessionId"].get<std::string>()
                                : std::string();
    if (id_sessao.empty()) co_return base::falha("o navegador não devolveu a sessão da aba");
    auto aba = std::make_shared<Aba>(conexao_, id_alvo, id_sessao);
    for (auto& [metodo, parametros] :
         std::vector<std::pair<std::string, Json>>{
             {"Page.enable", Json::object()},
             {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
             {"Emulation.setDeviceMetricsOverride",
              {{"width", largura_}, {"height", altura_}, {"deviceScaleFactor", 0}, {"mobile", false}}}}) {
      auto r = co_await aba->comando(metodo, parametros);
      if (!r) co_return std::unexpected(std::move(r.error()));
    }
    co_return aba;
  }

  Tarefa<base::Resultado<void>> fechar() override {
    fechando_->store(true);
    auto r = co_await conexao_->comando("Browser.close");
    if (!r) {
      // Still running, perhaps: a later loss of the connection kills it.
      if (conexao_->viva()) fechando_->store(false);
      co_return std::unexpected(std::move(r.error()));
    }
    fechado_.store(true);
    co_return base::Resultado<void>{};
  }

 private:
  const std::uint32_t pid_;
  const IdentidadeProcesso inicio_;
  const std::shared_ptr<ConexaoDevtools> conexao_;
  const std::vector<std::string> linha_;
  const int largura_;
  const int altura_;
  // Set while Browser.close is under way: a browser closing at our request
  // drops its connection as it ends and must be left to save its profile.
  const std::shared_ptr<std::atomic<bool>> fechando_ = std::make_shared<std::atomic<bool>>(false);
  // Browser.close was answered.
  std::atomic<bool> fechado_{false};
};

}  // namespace

std::optional<std::filesystem::path> procurar_navegador_no_path() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (std::string_view nome : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    std::string_view resto = path;
    while (!resto.empty()) {
      auto dois = resto.find(':');
      std::string_view pasta = resto.substr(0, dois);
      resto = dois == std::string_view::npos ? std::string_view() : resto.substr(dois + 1);
      if (pasta.empty()) continue;
      std::filesystem::path candidato = std::filesystem::path(pasta) / nome;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidato, ec) && ::access(candidato.c_str(), X_OK) == 0) {
        return candidato;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> montar_linha_de_comando(const std::filesystem::path& executavel,
                                                 const ConfigNavegador& config, bool como_root) {
  std::vector<std::string> argv{executavel.string(), "--user-data-dir=" + config.perfil.string(),
                                "--remote-debugging-pipe"};
  for (const auto& nome : config.argumentos) argv.push_back("--" + nome);
  // The browser's sandbox refuses to start as root.
  if (como_root) argv.push_back("--no-sandbox");
  for (const auto& extra : config.argumentos_extras) argv.push_back(extra);
  argv.push_back("about:blank");
  return argv;
}

base::Resultado<ProcessoIniciado> iniciar_processo(const std::vector<std::string>& argv) {
  int comandos[2];
  int respostas[2];
  if (::pipe2(comandos, O_CLOEXEC) != 0) {
    return base::falha(fmt::format("pipe: {}", std::strerror(errno)));
  }
  if (::pipe2(respostas, O_CLOEXEC) != 0) {
    const int erro = errno;
    ::close(comandos[0]);
    ::close(comandos[1]);
    return base::falha(fmt::format("pipe: {}", std::strerror(erro)));
  }
  // A large reply (a page's whole text) crosses in fewer reads; the default
  // size is used when the system refuses.
  ::fcntl(respostas[0], F_SETPIPE_SZ, 1024 * 1024);

  base::OpcoesProcesso opcoes;
  opcoes.descritores = {{comandos[0], 3}, {respostas[1], 4}};
  // Nothing may outlive the agent: the browser would go on without its
  // request interception. The pipe's end makes the browser quit on its own;
  // the signal covers a browser too busy to notice.
  opcoes.sinal_ao_fim_do_pai = SIGKILL;
  auto filho = base::ProcessoFilho::iniciar(argv, base::DestinoSaida::descartar,
                                            base::DestinoSaida::tubo, opcoes);
  ::close(comandos[0]);
  ::close(respostas[1]);
  if (!filho) {
    ::close(comandos[1]);
    ::close(respostas[0]);
    return std::unexpected(std::move(filho.error()));
  }
  // The handle closes its own copy and neither kills nor reaps the child:
  // the stderr reader reaps it.
  const int fd_stderr = ::fcntl(filho->fd_erros(), F_DUPFD_CLOEXEC, 3);
  return ProcessoIniciado{static_cast<std::uint32_t>(filho->pid()), fd_stderr, comandos[1],
                          respostas[0]};
}

Tarefa<base::Resultado<std::unique_ptr<Navegador>>> Navegador::lancar(ConfigNavegador config) {
  std::optional<std::filesystem::path> executavel = config.executavel;
  if (!executavel) executavel = procurar_navegador_no_path();
  if (!executavel) {
    co_return base::falha(
        "nenhum navegador encontrado (chromium, chromium-browser, google-chrome, "
        "google-chrome-stable no PATH)");
  }

  auto argv = montar_linha_de_comando(*executavel, config, ::geteuid() == 0);
  // The first command is written before anything tells whether the browser
  // still runs.
  ignorar_sigpipe();
  // From a thread of the blocking pool: the parent-death signal is tied to
  // the thread that spawned, and those threads last as long as the agent.
  // A copy: the launch may outlive this frame, and the handle keeps argv.
  // Named, not a temporary inside co_await: g++ 12 destroys the captures of
  // such temporaries twice.
  auto lancamento = [argv] { return iniciar_processo(argv); };
  auto filho = co_await base::run_blocking(std::move(lancamento));
  if (!filho) co_return std::unexpected(std::move(filho.error()));
  const std::uint32_t pid = filho->pid;
  const IdentidadeProcesso inicio = plataforma_processos().identidade(pid);
  const int fd_comandos = filho->fd_comandos;
  const int fd_respostas = filho->fd_respostas;

  auto executor = co_await asio::this_coro::executor;
  auto estado = std::make_shared<EstadoFilho>();
  if (filho->fd_stderr >= 0) {
    asio::co_spawn(executor, ler_stderr(filho->fd_stderr, static_cast<pid_t>(pid), estado),
                   asio::detached);
  }

  auto desistir = [&](std::string motivo) {
    ::close(fd_comandos);
    ::close(fd_respostas);
    plataforma_processos().matar_arvore(pid, inicio);
    return base::falha(std::move(motivo));
  };

  const auto prazo = std::chrono::steady_clock::now() + config.limite_lancamento;
  const Sonda sonda = co_await base::run_blocking(
      [=] { return sondar_devtools(fd_comandos, fd_respostas, prazo); });
  if (sonda == Sonda::esgotou) {
    co_return desistir(fmt::format("o navegador não abriu o DevTools em {} ms",
                                   config.limite_lancamento.count()));
  }
  if (sonda == Sonda::terminou) {
    // The last lines it wrote say why; they are whole once stderr ends.
    asio::steady_timer t(executor);
    for (int i = 0; i < 40; ++i) {
      {
        std::lock_guard trava(estado->mutex);
        if (estado->saiu) break;
      }
      co_await aguardar_saida(t, std::chrono::milliseconds(50));
    }
    std::string cauda;
    {
      std::lock_guard trava(estado->mutex);
      cauda = estado->cauda;
    }
    while (!cauda.empty() && cauda.back() == '\n') cauda.pop_back();
    co_return desistir(fmt::format("o navegador terminou antes de abrir o DevTools{}",
                                   cauda.empty() ? "" : ": " + cauda));
  }

  auto conexao = ConexaoDevtools::abrir(executor, fd_comandos, fd_respostas, config.conexao);
  co_return std::unique_ptr<Navegador>(std::make_unique<NavegadorImpl>(
      pid, inicio, std::move(conexao), std::move(argv), config.largura, config.altura));
}

}  // namespace lexoria
