/*
 * Gives a test process its own temporary folder, session bus and, if needed, display, by starting
 * child processes and exporting environment variables that GTK and the tools read later.
 * Preparation records its failure reason, folder and children in globals, and a static object
 * cleans up from them at exit. The folder must exist before the bus starts, since the bus socket
 * lives in it. The remaining functions run command-line tools to find and capture windows.
 */
#include "tests/desktop/ambiente_desktop.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace lexoria::teste {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> falta_;
fs::path pasta_;
// Children kept for the life of the process; killed at exit.
std::vector<base::ProcessoFilho> filhos_;

// Declared after the globals it uses, so it is destroyed before them and can still read them. The
// children are stopped before the folder holding the bus socket is removed.
struct Encerrar {
  ~Encerrar() {
    for (auto& f : filhos_) {
      (void)f.sinalizar(SIGTERM);
      (void)f.esperar();
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the process.
    std::error_code ec;
    if (!pasta_.empty()) fs::remove_all(pasta_, ec);
  }
} encerrar_;

// Looks for an executable in the PATH entries. An unset PATH falls back to a default, a set but
// empty one finds nothing, and empty entries are skipped instead of meaning the current directory.
bool no_path(const std::string& programa) {
  const char* path = std::getenv("PATH");
  std::string_view resto = path ? path : "/usr/bin:/bin";
  while (!resto.empty()) {
    auto fim = resto.find(':');
    std::string dir(resto.substr(0, fim));
    if (!dir.empty() && access((fs::path(dir) / programa).c_str(), X_OK) == 0) return true;
    if (fim == std::string_view::npos) break;
    resto.remove_prefix(fim + 1);
  }
  return false;
}

// Waits about 5 seconds at most, 500 rounds of 10 ms, and gives up early once the child has ended.
// An error from the check itself does not stop the wait.
bool esperar_arquivo(const fs::path& p, base::ProcessoFilho& filho) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(p)) return true;
    auto fim = filho.verificar();
    if (fim && fim->has_value()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<std::string> iniciar_xvfb() {
  if (!no_path("Xvfb")) return "Xvfb não está instalado";
  // The process id spreads the starting numbers, so parallel test processes tend not to collide:
  // pid 1234 starts at 90 + 34 = 124 and goes up to 163. Numbers skipped as taken count as
  // attempts too.
  for (int n = 90 + getpid() % 50, tentativas = 0; tentativas < 40; ++n, ++tentativas) {
    const fs::path soquete = fmt::format("/tmp/.X11-unix/X{}", n);
    if (fs::exists(soquete) || fs::exists(fmt::format("/tmp/.X{}-lock", n))) continue;
    auto xvfb = base::ProcessoFilho::iniciar(
        {"Xvfb", fmt::format(":{}", n), "-screen", "0", "1280x900x24", "-nolisten", "tcp"},
        base::DestinoSaida::descartar, base::DestinoSaida::descartar);
    if (!xvfb) return "Xvfb não iniciou: " + xvfb.error().mensagem();
    // DISPLAY is exported only once the socket exists. Otherwise this child is killed and the next
    // number is tried.
    if (esperar_arquivo(soquete, *xvfb)) {
      setenv("DISPLAY", fmt::format(":{}", n).c_str(), 1);
      filhos_.push_back(std::move(*xvfb));
      return std::nullopt;
    }
    (void)xvfb->sinalizar(SIGKILL);
    (void)xvfb->esperar();
  }
  return "nenhum número de tela livre para o Xvfb";
}

std::optional<std::string> iniciar_barramento() {
  if (!no_path("dbus-daemon")) return "dbus-daemon não está instalado";
  // Relies on the folder set by `preparar`.
  const fs::path soquete = pasta_ / "barramento";
  auto dbus = base::ProcessoFilho::iniciar(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", fmt::format("--address=unix:path={}", soquete.string())},
      base::DestinoSaida::descartar, base::DestinoSaida::descartar);
  if (!dbus) return "dbus-daemon não iniciou: " + dbus.error().mensagem();
  if (!esperar_arquivo(soquete, *dbus)) return "o dbus-daemon não abriu o barramento";
  setenv("DBUS_SESSION_BUS_ADDRESS", fmt::format("unix:path={}", soquete.string()).c_str(), 1);
  filhos_.push_back(std::move(*dbus));
  return std::nullopt;
}

}  // namespace

bool em_ci() {
  // Only the exact text "true" counts.
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::optional<std::string> AmbienteDesktop::preparar() {
  // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char modelo[] = "/tmp/lexoria-desktop-XXXXXX";
  // The assignment stores the reason for `falta` and returns it in one go.
  if (!mkdtemp(modelo)) return falta_ = "sem pasta temporária";
  pasta_ = modelo;
  fs::create_directories(pasta_ / "config");
  setenv("XDG_RUNTIME_DIR", pasta_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (pasta_ / "config").c_str(), 1);
  // GTK would otherwise look for an accessibility bus on the session bus.
  setenv("NO_AT_BRIDGE", "1", 1);
  const char* display = std::getenv("DISPLAY");
  // A DISPLAY that is set but empty counts as none.
  if (!display || !*display) {
    if (auto f = iniciar_xvfb()) return falta_ = f;
  }
  if (auto f = iniciar_barramento()) return falta_ = f;
  return std::nullopt;
}

const std::optional<std::string>& AmbienteDesktop::falta() { return falta_; }
const fs::path& AmbienteDesktop::pasta() { return pasta_; }

base::Resultado<std::string> ferramenta(const std::vector<std::string>& argv) {
  base::OpcoesProcesso opcoes;
  opcoes.limite = std::chrono::milliseconds(20000);
  auto r = base::executar(argv, opcoes);
  if (!r) return std::unexpected(r.error());
  // A tool that ran but ended badly becomes an error as well, so callers have a single failure
  // path.
  if (!r->sucesso()) {
    return base::falha(fmt::format("{} terminou com {}: {}", argv[0], r->estado.descricao(), r->erros));
  }
  return r->saida;
}

std::vector<std::string> janelas_visiveis(const std::string& titulo) {
  std::vector<std::string> ids;
  // The anchors make xdotool match the whole title, since its pattern would otherwise accept any
  // title containing it.
  auto r = ferramenta({"xdotool", "search", "--onlyvisible", "--name", "^" + titulo + "$"});
  // A failed tool run and the lack of a matching window both give an empty list.
  if (!r) return ids;
  std::string_view resto = *r;
  while (!resto.empty()) {
    auto fim = resto.find('\n');
    if (auto linha = resto.substr(0, fim); !linha.empty()) ids.emplace_back(linha);
    if (fim == std::string_view::npos) break;
    resto.remove_prefix(fim + 1);
  }
  return ids;
}

base::Resultado<fs::path> capturar_janela(const std::string& id, const std::string& nome) {
  const char* destino = std::getenv("LEXORIA_CAPTURAS");
  // An empty variable is treated like an unset one.
  const fs::path pasta = destino && *destino ? fs::path(destino) : fs::path(LEXORIA_CAPTURAS_PADRAO);
  std::error_code ec;
  fs::create_directories(pasta, ec);
  const fs::path arquivo = pasta / nome;
  // import picks the image format from the extension in `nome`.
  auto r = ferramenta({"import", "-window", id, arquivo.string()});
  if (!r) return std::unexpected(r.error());
  return arquivo;
}

}  // namespace lexoria::teste
