#include "src/app/plataforma_usuario.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "agent/drive-core/src/config/known_folders.h"


namespace lexoria::app {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> variavel_absoluta(const char* nome) {
  const char* v = std::getenv(nome);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// One argument of an Exec line, quoted, then escaped as a desktop-entry
// string value (whose own escape for a backslash is a second backslash).
base::Resultado<std::string> argumento_exec(std::string_view arg) {
  std::string quotado = "\"";
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7f) return base::falha("o caminho do programa tem caracteres de controle");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quotado += '\\';
    if (c == '%') quotado += '%';
    quotado += static_cast<char>(c);
  }
  quotado += '"';
  std::string r;
  for (char c : quotado) {
    if (c == '\\') r += '\\';
    r += c;
  }
  return r;
}

}  // namespace

fs::path pasta_pessoal() {
  return drive_core::system_known_folders().profile_folder().value_or(fs::path("/"));
}

fs::path pasta_configuracao_usuario() {
  if (auto c = variavel_absoluta("XDG_CONFIG_HOME")) return *c;
  return pasta_pessoal() / ".config";
}

fs::path pasta_estado_usuario() {
  if (auto c = variavel_absoluta("XDG_STATE_HOME")) return *c;
  return pasta_pessoal() / ".local" / "state";
}

std::optional<fs::path> pasta_execucao_usuario() { return variavel_absoluta("XDG_RUNTIME_DIR"); }

base::Resultado<std::string> entrada_inicio_com_sistema(const fs::path& executavel) {
  auto exec = argumento_exec(executavel.string());
  if (!exec) return std::unexpected(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Lexoria Helper\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec);
}

base::Resultado<void> ajustar_entrada_inicio(const fs::path& pasta_config, std::string_view id,
                                             const fs::path& executavel, bool ativo) {
  const fs::path pasta = pasta_config / "autostart";
  const fs::path arquivo = pasta / fmt::format("{}.desktop", id);
  std::error_code ec;
  if (!ativo) {
    fs::remove(arquivo, ec);
    if (ec) return base::falha(fmt::format("não consegui remover {}: {}", arquivo.string(), ec.message()));
    return {};
  }
  auto texto = entrada_inicio_com_sistema(executavel);
  if (!texto) return std::unexpected(texto.error());
  fs::create_directories(pasta, ec);
  if (ec) return base::falha(fmt::format("não consegui criar {}: {}", pasta.string(), ec.message()));
  const fs::path temporario = pasta / fmt::format(".{}.desktop.{}", id, getpid());
  {
    std::ofstream saida(temporario, std::ios::binary | std::ios::trunc);
    saida << *texto;
    saida.close();
    if (!saida) {
      fs::remove(temporario, ec);
      return base::falha(fmt::format("não consegui gravar {}", temporario.string()));
    }
  }
  fs::rename(temporario, arquivo, ec);
  if (ec) {
    std::error_code ignorado;
    fs::remove(temporario, ignorado);
    return base::falha(fmt::format("não consegui gravar {}: {}", arquivo.string(), ec.message()));
  }
  return {};
}

base::Resultado<std::optional<TravaInstancia>> TravaInstancia::tentar(const fs::path& arquivo) {
  std::error_code ec;
  // The folder may be the user's private one: made, it is the user's alone.
  if (fs::create_directories(arquivo.parent_path(), ec)) {
    fs::permissions(arquivo.parent_path(), fs::perms::owner_all, ec);
  }
  const int fd = ::open(arquivo.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::falha(fmt::format("não consegui abrir {}: {}", arquivo.string(),
                                   std::error_code(errno, std::generic_category()).message()));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<TravaInstancia>();
    return base::falha(fmt::format("não consegui travar {}: {}", arquivo.string(),
                                   std::error_code(e, std::generic_category()).message()));
  }
  return std::optional<TravaInstancia>(TravaInstancia(fd));
}

TravaInstancia::~TravaInstancia() {
  if (fd_ >= 0) ::close(fd_);
}

base::Resultado<std::string> url_para_navegador(std::string_view url) {
  auto esquema_fim = url.find("://");
  std::string esquema(esquema_fim == std::string_view::npos ? std::string_view() : url.substr(0, esquema_fim));
  for (char& c : esquema) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (esquema != "http" && esquema != "https") {
    return base::falha(fmt::format("só endereços http ou https abrem no navegador: {}", url));
  }
  const auto resto = url.substr(esquema_fim + 3);
  if (resto.empty() || resto.front() == '/') return base::falha(fmt::format("endereço sem servidor: {}", url));
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return base::falha("o endereço tem espaços ou caracteres de controle");
  }
  return std::string(url);
}

}  // namespace lexoria::app
