// The court's Chrome answers on its DevTools pipe alone: no TCP port of its
// tree listens, and it does not outlive the agent that started it.
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/principal/exigir.h"

#include "base/arvore_processos.h"
#include "base/processo.h"
#include "src/navegador/chromium_test_support.h"

namespace lexoria {
namespace {

using namespace teste;
namespace fs = std::filesystem;

// The kernel ends each argument with a NUL byte, so splitting on NUL keeps spaces inside an
// argument. A process that is gone gives an empty list.
std::vector<std::string> argumentos(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::vector<std::string> args;
  std::string a;
  while (std::getline(in, a, '\0')) args.push_back(a);
  return args;
}

// The browser and every process under it, each with its start time.
std::map<pid_t, std::uint64_t> arvore(pid_t raiz) {
  std::map<pid_t, std::uint64_t> pids;
  std::vector<pid_t> todos = base::descendentes(raiz);
  todos.push_back(raiz);
  for (pid_t pid : todos) {
    // A process that ended since it was listed has no start time and is left out.
    if (auto inicio = base::inicio_processo(pid)) pids.emplace(pid, *inicio);
  }
  return pids;
}

// Running, not a zombie, and still the process that had this start time.
bool vivo(pid_t pid, std::uint64_t inicio) {
  // A pid can be reused by a new process. Comparing start times keeps such a newcomer from
  // counting as a survivor.
  auto agora = base::inicio_processo(pid);
  return agora && *agora == inicio && !base::processo_encerrado(pid);
}

// The inodes of the TCP sockets in the listening state, as the network
// namespace of `pid` sees them.
std::set<std::string> sockets_escutando(pid_t pid) {
  std::set<std::string> inodes;
  // IPv4 and IPv6 sockets are listed in separate tables, so both are read.
  for (const char* tabela : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, tabela));
    std::string linha;
    std::getline(in, linha);  // header
    while (std::getline(in, linha)) {
      std::istringstream campos(linha);
      std::vector<std::string> c;
      for (std::string x; campos >> x;) c.push_back(x);
      // Column 3 is the connection state, where the kernel writes 0A for a listening socket, and
      // column 9 is the inode. Shorter lines are skipped before either is read.
      if (c.size() > 9 && c[3] == "0A") inodes.insert(c[9]);
    }
  }
  return inodes;
}

// The socket inodes among the descriptors of `pid`.
std::set<std::string> sockets_do_processo(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  // If the folder cannot be opened, the error code form yields no entries instead of throwing, so
  // the set comes back empty.
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const std::string alvo = fs::read_symlink(e.path(), ec).string();
    // The link text looks like "socket:[12345]", 14 characters long. Skipping the 8 of the prefix
    // and taking 14 - 9 = 5 leaves "12345", the form the TCP table uses.
    if (alvo.starts_with("socket:[") && alvo.ends_with("]")) inodes.insert(alvo.substr(8, alvo.size() - 9));
  }
  return inodes;
}

// The TCP table covers the whole network namespace, including servers of other programs.
// Intersecting it with the process's own descriptors tells which listeners belong to this process.
std::vector<std::string> escutando_em(pid_t pid) {
  std::vector<std::string> comuns;
  const auto escutando = sockets_escutando(pid);
  for (const auto& inode : sockets_do_processo(pid)) {
    if (escutando.contains(inode)) comuns.push_back(inode);
  }
  return comuns;
}

TEST(TuboReal, NenhumProcessoDoChromeEscutaEmPortaTcp) {
  LEXORIA_EXIGIR(chromium_disponivel(), "chromium não instalado");
  // The check itself sees a listening socket of this process.
  {
    // This is a positive control: if the check could not find a known listener, finding none in
    // Chrome would prove nothing. The port stays 0, so the kernel picks a free one.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    EXPECT_EQ(escutando_em(::getpid()).size(), 1u);
    ::close(s);
  }

  // The portal is created after the control because it listens in this same process and would
  // raise the expected count of 1.
  PortalLocal portal(PortalLocal::Tipo::http);
  portal.servidor().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><p>oi</p>", "text/html");
  });
  portal.iniciar();
  PastaTemporaria perfis("lexoria-tubo");
  definir_ganchos_teste_chrome(ganchos_chromium_teste());
  const fs::path perfil = perfis.caminho() / "TJSP";
  rodar_coro([&]() -> Tarefa<void> {
    auto sessao = co_await subir_chrome(perfil);
    CO_ASSERT(sessao.has_value() && sessao->pid.has_value());
    // A page loaded: the network service and a renderer are up too.
    CO_ASSERT((co_await sessao->aba->navegar(portal.origem("tribunal.test") + "/")).has_value());
    const auto linha = argumentos(static_cast<pid_t>(*sessao->pid));
    EXPECT_NE(std::find(linha.begin(), linha.end(), "--remote-debugging-pipe"), linha.end());
    for (const auto& a : linha) EXPECT_FALSE(a.starts_with("--remote-debugging-port")) << a;

    const auto pids = arvore(static_cast<pid_t>(*sessao->pid));
    // The browser and at least two helpers must be found. Otherwise the loop below could pass by
    // looking at too few processes.
    EXPECT_GE(pids.size(), 3u) << "the browser's helpers were not found";
    for (const auto& [pid, inicio] : pids) {
      for (const auto& inode : escutando_em(pid)) {
        ADD_FAILURE() << "process " << pid << " of the court's Chrome listens on TCP socket " << inode
                      << ": " << fmt::format("{}", fmt::join(argumentos(pid), " "));
      }
    }
  });
  definir_ganchos_teste_chrome(std::nullopt);
}

// Reads one line from `fd` within `limite`.
std::optional<std::string> ler_linha(int fd, std::chrono::milliseconds limite) {
  // Waiting in slices of at most 100 ms lets the deadline be checked even when nothing arrives.
  // One byte is read at a time, so nothing after the newline is consumed. End of file gives none,
  // even after a partial line.
  const auto prazo = std::chrono::steady_clock::now() + limite;
  std::string linha;
  while (std::chrono::steady_clock::now() < prazo) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return linha;
    linha.push_back(c);
  }
  return std::nullopt;
}

TEST(TuboReal, ChromeAcabaEmDoisSegundosQuandoOAgenteEMorto) {
  LEXORIA_EXIGIR(chromium_disponivel(), "chromium não instalado");
  PastaTemporaria perfis("lexoria-pai");
  const fs::path perfil = perfis.caminho() / "TJSP";
  // The helper program stands in for the agent. It receives the profile path, and the first line
  // it prints is read below as the pid of its browser.
  auto pai = base::ProcessoFilho::iniciar({LEXORIA_PAI_CHROME_TESTE, perfil.string()},
                                          base::DestinoSaida::tubo, base::DestinoSaida::descartar);
  ASSERT_TRUE(pai.has_value()) << pai.error().mensagem();
  const auto linha = ler_linha(pai->fd_saida(), std::chrono::seconds(60));
  if (!linha) {
    // The helper may still be running, so it is killed before the wait, which could otherwise
    // block.
    pai->sinalizar(SIGKILL);
    pai->esperar();
    FAIL() << "the stand-in agent did not start its Chrome";
  }
  // The tree is recorded while it is intact. Once a parent dies its children are adopted by
  // another process and could no longer be found from the browser's pid.
  const auto pids = arvore(std::stoi(*linha));
  ASSERT_GE(pids.size(), 3u) << "the browser's helpers were not found";
  auto restantes = [&pids] {
    std::vector<pid_t> vivos;
    for (const auto& [pid, inicio] : pids) {
      if (vivo(pid, inicio)) vivos.push_back(pid);
    }
    return vivos;
  };

  // SIGKILL cannot be caught, so the agent runs no destructor or handler. The browser's end must
  // therefore come about without the agent's help.
  ASSERT_TRUE(pai->sinalizar(SIGKILL).has_value());
  ASSERT_TRUE(pai->esperar().has_value());
  // The clock starts after the agent has been waited for, so the two seconds measure just how long
  // the browser's tree lasts beyond it.
  const auto morte = std::chrono::steady_clock::now();
  auto vivos = restantes();
  // Polling every 20 ms ends the wait soon after the last process goes, so a passing run seldom
  // takes the full two seconds.
  while (!vivos.empty() && std::chrono::steady_clock::now() - morte < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vivos = restantes();
  }
  const auto passou = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - morte);
  EXPECT_TRUE(vivos.empty()) << vivos.size() << " of " << pids.size()
                             << " processes of the court's Chrome outlived the agent";
  // Survivors are killed after the check has recorded them, so a failing run does not leave
  // browsers behind.
  for (pid_t pid : vivos) ::kill(pid, SIGKILL);
  std::printf("Chrome's tree (%zu processes) gone %lld ms after its agent was killed\n", pids.size(),
              static_cast<long long>(passou.count()));
}

}  // namespace
}  // namespace lexoria
