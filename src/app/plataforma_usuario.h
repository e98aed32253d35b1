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

// The autostart entry's text for `executavel`, started with no arguments.
base::Resultado<std::string> entrada_inicio_com_sistema(const std::filesystem::path& executavel);

// Writes (ativo) or removes <pasta_config>/autostart/<id>.desktop. The file
// is written to a temporary name and renamed, so a login never sees half of
// it; removing an absent entry succeeds.
base::Resultado<void> ajustar_entrada_inicio(const std::filesystem::path& pasta_config, std::string_view id,
                                             const std::filesystem::path& executavel, bool ativo);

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
