#pragma once
// The Chrome processes the agent started (PIDS_CHROME) and the clean-up of
// orphan Chromes that still hold a court's profile folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lexoria {

// How a process is told apart from a later one that reuses its id: its start
// time (clock ticks since boot on Linux, FILETIME ticks on Windows). None
// when it could not be read.
using IdentidadeProcesso = std::optional<std::uint64_t>;

// The platform's process listing and tree kill. Linux reads /proc; Windows
// runs PowerShell and taskkill.
class PlataformaProcessos {
 public:
  virtual ~PlataformaProcessos() = default;
  // "pid\tname\tcommand line" lines; none after a failure (printed).
  virtual std::optional<std::string> listar_processos() = 0;
  // Kills the process and its descendants; when `identidade` holds a value
  // and the pid now names another process, nothing is killed.
  virtual void matar_arvore(std::uint32_t pid, IdentidadeProcesso identidade) = 0;
  // Stops the process tree at once without waiting for it to end, where the
  // platform can do so in a few system calls; the caller follows with
  // matar_arvore. Nothing happens when the pid now names another process.
  virtual void interromper(std::uint32_t pid, IdentidadeProcesso identidade) {
    (void)pid;
    (void)identidade;
  }
  // The identity of a running process.
  virtual IdentidadeProcesso identidade(std::uint32_t pid) = 0;
  // The pause between two listings of the orphan check.
  virtual void esperar_ms(int ms) = 0;
  // Whether the file system tells paths apart by letter case, so that the
  // orphan check compares profile paths exactly (Linux) or without regard
  // to case (Windows).
  virtual bool caminhos_diferenciam_caixa() const { return true; }
};

PlataformaProcessos& plataforma_processos();
// Test hook: replaces the platform (null restores the real one).
void definir_plataforma_processos(std::shared_ptr<PlataformaProcessos> plataforma);

std::unique_ptr<PlataformaProcessos> criar_plataforma_linux();
// The Windows side. `executar` runs one argv and returns (exit status,
// stdout, stderr), or an error text when it could not start.
struct SaidaComando {
  int status = 0;
  std::string saida;
  std::string erros;
};
using ExecutorComando = std::function<std::optional<SaidaComando>(
    const std::vector<std::string>& argv, std::string& erro_inicio)>;
std::unique_ptr<PlataformaProcessos> criar_plataforma_windows(ExecutorComando executar);
// The exact command lines of the Windows side.
std::vector<std::string> comando_listar_processos_windows();
std::vector<std::string> comando_taskkill(std::uint32_t pid);
// The creation time of one process (FILETIME ticks), its identity on Windows.
std::vector<std::string> comando_inicio_processo_windows(std::uint32_t pid);

// PIDS_CHROME.
void registrar_pid(std::uint32_t pid);
void esquecer_pid(std::uint32_t pid);
std::vector<std::uint32_t> pids_registrados();
void matar_chromes_registrados();
void matar_arvore(std::uint32_t pid);
// Same, but nothing is killed when `pid` no longer names the process whose
// identity was read when it started.
void matar_arvore(std::uint32_t pid, IdentidadeProcesso identidade);

std::optional<std::string> listar_processos();
// The ids of the Chromes holding `perfil`. With `ignorar_caixa` (the
// Windows way) the path and the command lines are compared in lower case;
// without it, exactly.
std::vector<std::uint32_t> pids_do_perfil(std::string_view perfil,
                                          std::string_view listagem,
                                          bool ignorar_caixa = true);
// `perfil` in lower case when `ignorar_caixa`.
std::optional<std::uint32_t> casar_linha_processo(std::string_view linha,
                                                  std::string_view perfil,
                                                  bool ignorar_caixa = true);
bool tem_user_data_dir(std::string_view linha_minuscula,
                       std::string_view perfil_minusculo);
// Kills every Chrome holding `perfil`, each only while it is still the
// process the listing showed (its identity read right after the listing);
// one whose identity cannot be read is left alone.
bool derrubar_chrome_orfao(const std::filesystem::path& perfil);

}  // namespace lexoria
