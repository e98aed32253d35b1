#pragma once
// The desktop's per-user facilities that need no window toolkit: launch at
// login as an XDG autostart entry, the lock that keeps a second copy from
// running where no session bus exists, and the check of what the opener may
// hand to the browser.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/erro.h"

namespace lexoria::app {

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, otherwise the home folder's ".config".
std::filesystem::path pasta_configuracao_usuario();
// The user's state folder (logs and the like): $XDG_STATE_HOME when it is an
// absolute path, otherwise the home folder's ".local/state".
std::filesystem::path pasta_estado_usuario();
// The folder for the user's runtime files ($XDG_RUNTIME_DIR), if there is one.
std::optional<std::filesystem::path> pasta_execucao_usuario();
std::filesystem::path pasta_pessoal();
// The user's data folder: $XDG_DATA_HOME when it is an absolute path,
// otherwise the home folder's ".local/share".
std::filesystem::path pasta_dados_usuario();

// The program's own file, as it was named when the process started. An
// update renames a new file over it, after which /proc/self/exe names the
// old, deleted image; the first call (made at start-up, before any update)
// fixes the answer for the life of the process.
const std::filesystem::path& caminho_do_programa();
// `caminho` without the " (deleted)" the kernel appends to the link of a
// replaced program.
std::filesystem::path sem_marca_de_apagado(const std::filesystem::path& caminho);

// The autostart entry's text for `executavel`, started with no arguments.
base::Resultado<std::string> entrada_inicio_com_sistema(const std::filesystem::path& executavel);

// Writes (ativo) or removes <pasta_config>/autostart/<id>.desktop. The file
// is written to a temporary name and renamed, so a login never sees half of
// it; removing an absent entry succeeds.
base::Resultado<void> ajustar_entrada_inicio(const std::filesystem::path& pasta_config, std::string_view id,
                                             const std::filesystem::path& executavel, bool ativo);

// The launcher entry's text: the program with no arguments, and its icon
// (an absolute path to an image file).
base::Resultado<std::string> entrada_lancador(const std::filesystem::path& executavel,
                                              const std::filesystem::path& icone);

// Writes <pasta_dados>/applications/<id>.desktop (and the icon beside the
// program's other data, as <pasta_dados>/icons/<id>.png, from `icone_png`),
// so the desktop's application list can start the program, which raises
// the running copy's window.
base::Resultado<void> instalar_lancador(const std::filesystem::path& pasta_dados, std::string_view id,
                                        const std::filesystem::path& executavel, std::string_view icone_png);

// An exclusive per-user lock held for the life of the object.
class TravaInstancia {
 public:
  // The lock when this process got it; nullopt when another process holds
  // it; an error when the file cannot be opened.
  static base::Resultado<std::optional<TravaInstancia>> tentar(const std::filesystem::path& arquivo);
  TravaInstancia(TravaInstancia&& outra) noexcept : fd_(outra.fd_) { outra.fd_ = -1; }
  TravaInstancia& operator=(TravaInstancia&& outra) noexcept {
    std::swap(fd_, outra.fd_);
    return *this;
  }
  ~TravaInstancia();

 private:
  explicit TravaInstancia(int fd) : fd_(fd) {}
  int fd_;
};

// The address the opener may hand to the browser: http or https only, with
// a host and without blanks or control characters.
base::Resultado<std::string> url_para_navegador(std::string_view url);

}  // namespace lexoria::app
