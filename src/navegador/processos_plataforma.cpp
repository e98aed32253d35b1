// The two process platforms: /proc on Linux, PowerShell and taskkill on
// Windows (through a command runner, so its command lines are testable here).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/arvore_processos.h"
#include "base/processo.h"
#include "base/texto.h"
#include "src/navegador/processos.h"

namespace lexoria {
namespace {

// Gives the orphan clean-up one view of the running processes on two systems. Each platform class
// builds a listing of tab-separated id, name and command line, reads a process's start time as its
// identity, and kills a tree after comparing that identity. The Linux class goes straight to /proc
// and the base helpers, while the Windows class passes argv lists to the runner it was built with
// and parses what comes back. A listing that fails is printed to stderr and returned as none.
void imprimir(const std::string& linha) { std::fprintf(stderr, "%s\n", linha.c_str()); }

// The whole text must be digits that fit 32 bits: "4321" passes, while "self", "12a", "-1", an
// empty text and "4294967296" give none. The Linux listing relies on this to pick the process
// folders out of /proc.
std::optional<std::uint32_t> numero(std::string_view texto) {
  std::uint32_t n = 0;
  auto [fim, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
  if (ec != std::errc() || fim != texto.data() + texto.size() || texto.empty()) return std::nullopt;
  return n;
}

// A file that can't be opened reads as an empty string, so a process that ends halfway through the
// listing causes no error.
std::string ler_arquivo(const std::string& caminho) {
  std::ifstream in(caminho, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The listing's name of one process: the executable's base name, where the
// Linux browser builds count as the Windows image the clean-up looks for.
std::string nome_processo(std::uint32_t pid) {
  std::string nome;
  char alvo[4096];
  // readlink adds no terminating zero, so the length it returns is what bounds the path.
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), alvo, sizeof alvo);
  if (n > 0) {
    std::string_view caminho(alvo, static_cast<std::size_t>(n));
    // Linux adds this 10-character suffix once the executable has been replaced or removed on
    // disk, as an update does to a running browser. "/opt/chromium (deleted)" must still come out
    // as "chromium".
    if (caminho.ends_with(" (deleted)")) caminho.remove_suffix(10);
    nome = std::string(caminho.substr(caminho.rfind('/') + 1));
  } else {
    // The link can't be read for kernel threads or, without the rights, for another user's
    // processes; the kernel's short name stands in.
    nome = ler_arquivo(fmt::format("/proc/{}/comm", pid));
    while (!nome.empty() && nome.back() == '\n') nome.pop_back();
  }
  if (nome == "chromium" || nome == "chrome") return "chrome.exe";
  return nome;
}

class PlataformaLinux final : public PlataformaProcessos {
 public:
  std::optional<std::string> listar_processos() override {
    DIR* dir = ::opendir("/proc");
    if (!dir) {
      imprimir(fmt::format("não consegui listar os processos: {}", std::strerror(errno)));
      return std::nullopt;
    }
    std::string listagem;
    while (dirent* e = ::readdir(dir)) {
      auto pid = numero(e->d_name);
      if (!pid) continue;
      std::string cmdline = ler_arquivo(fmt::format("/proc/{}/cmdline", *pid));
      while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
      // /proc separates arguments with zero bytes. The trailing ones are dropped first, so
      // "chrome\0--x\0" becomes "chrome --x" with no blank at the end.
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      listagem += fmt::format("{}\t{}\t{}\n", *pid, nome_processo(*pid), cmdline);
    }
    ::closedir(dir);
    return base::decodificar_utf8_com_perdas(listagem);
  }

  void matar_arvore(std::uint32_t pid, IdentidadeProcesso identidade) override {
    // Without an identity the check is skipped and the kill goes ahead on the id alone.
    if (identidade && this->identidade(pid) != identidade) return;  // gone, or a stranger now
    auto mortos = base::matar_arvore(static_cast<pid_t>(pid));
    if (!mortos) return;
    // Like taskkill, return once the whole tree is gone (a zombie counts:
    // its parent reaps it). A killed process still runs until the kernel
    // schedules its exit, and a child may outlive its parent by a moment.
    for (int i = 0; i < 100 && !mortos->empty(); ++i) {
      // At most 100 rounds with 20 ms pauses, about two seconds; after that it returns even if
      // some process is still ending.
      std::erase_if(*mortos, base::processo_encerrado);
      if (!mortos->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The same check and kill as matar_arvore, without the wait for the tree to end.
  void interromper(std::uint32_t pid, IdentidadeProcesso identidade) override {
    if (identidade && this->identidade(pid) != identidade) return;
    base::matar_arvore(static_cast<pid_t>(pid));
  }

  IdentidadeProcesso identidade(std::uint32_t pid) override {
    auto r = base::inicio_processo(static_cast<pid_t>(pid));
    if (!r) return std::nullopt;
    return *r;
  }

  void esperar_ms(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

class PlataformaWindows final : public PlataformaProcessos {
 public:
  explicit PlataformaWindows(ExecutorComando executar) : executar_(std::move(executar)) {}

  std::optional<std::string> listar_processos() override {
    std::string erro;
    auto saida = executar_(comando_listar_processos_windows(), erro);
    if (!saida) {
      imprimir(fmt::format("não consegui rodar o powershell para listar os processos: {}", erro));
      return std::nullopt;
    }
    if (saida->status != 0) {
      imprimir(fmt::format("não consegui listar os processos: {}",
                           base::aparar(base::decodificar_utf8_com_perdas(saida->erros))));
      return std::nullopt;
    }
    return base::decodificar_utf8_com_perdas(saida->saida);
  }

  void matar_arvore(std::uint32_t pid, IdentidadeProcesso identidade) override {
    // An empty identity also saves a PowerShell start, since the left side decides first.
    if (identidade && this->identidade(pid) != identidade) return;
    std::string erro;
    executar_(comando_taskkill(pid), erro);  // its outcome is of no use
  }

  bool caminhos_diferenciam_caixa() const override { return false; }

  IdentidadeProcesso identidade(std::uint32_t pid) override {
    std::string erro;
    auto saida = executar_(comando_inicio_processo_windows(pid), erro);
    if (!saida || saida->status != 0) return std::nullopt;
    // PowerShell ends its output with a line break, which the full-match test below would reject.
    auto texto = base::aparar(saida->saida);
    std::uint64_t n = 0;
    auto [fim, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
    if (ec != std::errc() || fim != texto.data() + texto.size() || texto.empty()) return std::nullopt;
    return n;
  }

  void esperar_ms(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  ExecutorComando executar_;
};

}  // namespace

std::unique_ptr<PlataformaProcessos> criar_plataforma_linux() {
  return std::make_unique<PlataformaLinux>();
}

std::unique_ptr<PlataformaProcessos> criar_plataforma_windows(ExecutorComando executar) {
  return std::make_unique<PlataformaWindows>(std::move(executar));
}

std::vector<std::string> comando_listar_processos_windows() {
  // The [string] casts make each + join text instead of adding numbers, and turn a missing command
  // line into an empty field, so a row keeps its two tabs.
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
          "Get-CimInstance Win32_Process | ForEach-Object { [string]$_.ProcessId + [char]9 + "
          "[string]$_.Name + [char]9 + [string]$_.CommandLine }"};
}

std::vector<std::string> comando_taskkill(std::uint32_t pid) {
  // /T takes the child processes along and /F ends them without asking them to close.
  return {"taskkill", "/PID", std::to_string(pid), "/T", "/F"};
}

std::vector<std::string> comando_inicio_processo_windows(std::uint32_t pid) {
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
          fmt::format("(Get-Process -Id {}).StartTime.ToFileTimeUtc()", pid)};
}

}  // namespace lexoria
