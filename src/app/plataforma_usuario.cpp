/*
 * Finds the user's folders, writes the desktop entries that start the program, holds the lock that
 * marks a running instance, and vets addresses meant for the browser. Folder lookups prefer an
 * absolute XDG variable and otherwise build on the home folder. An entry's text is composed and
 * checked first, then written whole through a temporary file and a rename. Failures come back as
 * values with a message for the user, and filesystem calls take an error code where their failure
 * is reported.
 */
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

// An unset, empty or relative value counts as absent, so callers use their default and do not
// depend on the current directory.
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
    // A line break in the path would end the Exec line and let the rest be read as another key.
    if (c < 0x20 || c == 0x7f) return base::falha("o caminho do programa tem caracteres de controle");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quotado += '\\';
    // A single percent sign starts a field code in an Exec line; doubled, it stands for itself.
    if (c == '%') quotado += '%';
    quotado += static_cast<char>(c);
  }
  quotado += '"';
  std::string r;
  // Second layer, over the already quoted text. For /a$b the first pass gives "/a\$b" and this one
  // "/a\\$b"; a single backslash in the path ends up as four.
  for (char c : quotado) {
    if (c == '\\') r += '\\';
    r += c;
  }
  return r;
}

constexpr std::string_view MARCA_APAGADO = " (deleted)";

// Writes `texto` to a temporary name beside `arquivo` and renames it, so a
// reader never sees half of it.
base::Resultado<void> gravar_inteiro(const fs::path& arquivo, std::string_view texto) {
  std::error_code ec;
  fs::create_directories(arquivo.parent_path(), ec);
  if (ec) return base::falha(fmt::format("não consegui criar {}: {}", arquivo.parent_path().string(), ec.message()));
  // The same folder keeps the rename within one filesystem, where it replaces the target in one
  // step. The process id keeps two processes from writing to the same temporary file.
  const fs::path temporario = arquivo.parent_path() / fmt::format(".{}.{}", arquivo.filename().string(), getpid());
  {
    std::ofstream saida(temporario, std::ios::binary | std::ios::trunc);
    saida.write(texto.data(), static_cast<std::streamsize>(texto.size()));
    // Closed before the check, because buffered bytes may fail to reach the disk only at this
    // point.
    saida.close();
    if (!saida) {
      fs::remove(temporario, ec);
      return base::falha(fmt::format("não consegui gravar {}", temporario.string()));
    }
  }
  fs::rename(temporario, arquivo, ec);
  if (ec) {
    // A separate code, so the cleanup does not overwrite the rename's error that the message below
    // reports.
    std::error_code ignorado;
    fs::remove(temporario, ignorado);
    return base::falha(fmt::format("não consegui gravar {}: {}", arquivo.string(), ec.message()));
  }
  return {};
}

}  // namespace

fs::path pasta_pessoal() {
  // With no home folder known, the paths built on this one start at the root.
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

// Has no default, unlike its neighbours: the caller has to handle a session without this folder.
std::optional<fs::path> pasta_execucao_usuario() { return variavel_absoluta("XDG_RUNTIME_DIR"); }

fs::path pasta_dados_usuario() {
  if (auto c = variavel_absoluta("XDG_DATA_HOME")) return *c;
  return pasta_pessoal() / ".local" / "share";
}

fs::path sem_marca_de_apagado(const fs::path& caminho) {
  std::string texto = caminho.string();
  // "/opt/app (deleted)" has 18 characters and the mark 10, which leaves the 8 of "/opt/app".
  // Other paths pass unchanged.
  if (texto.ends_with(MARCA_APAGADO)) texto.resize(texto.size() - MARCA_APAGADO.size());
  return texto;
}

const fs::path& caminho_do_programa() {
  // Read once, at the first call, and kept for the life of the process. An unreadable link gives
  // an empty path.
  static const fs::path caminho = [] {
    std::error_code ec;
    auto lido = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : sem_marca_de_apagado(lido);
  }();
  return caminho;
}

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

base::Resultado<std::string> entrada_lancador(const fs::path& executavel, const fs::path& icone) {
  auto exec = argumento_exec(executavel.string());
  if (!exec) return std::unexpected(exec.error());
  // The icon's path goes in without the quoting that Exec gets, so control characters have to be
  // refused here.
  for (unsigned char c : icone.string()) {
    if (c < 0x20 || c == 0x7f) return base::falha("o caminho do ícone tem caracteres de controle");
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Lexoria Helper\n"
      "Comment=Abre a janela do Lexoria Helper\n"
      "Exec={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "Categories=Office;\n",
      *exec, icone.string());
}

base::Resultado<void> instalar_lancador(const fs::path& pasta_dados, std::string_view id,
                                        const fs::path& executavel, std::string_view icone_png) {
  const fs::path icone = pasta_dados / "icons" / fmt::format("{}.png", id);
  // Composed before anything is written, so a path that is refused leaves no icon behind.
  auto texto = entrada_lancador(executavel, icone);
  if (!texto) return std::unexpected(texto.error());
  // The icon goes first, so a new entry does not name an image that has yet to be written.
  if (auto r = gravar_inteiro(icone, icone_png); !r) return r;
  return gravar_inteiro(pasta_dados / "applications" / fmt::format("{}.desktop", id), *texto);
}

base::Resultado<void> ajustar_entrada_inicio(const fs::path& pasta_config, std::string_view id,
                                             const fs::path& executavel, bool ativo) {
  const fs::path arquivo = pasta_config / "autostart" / fmt::format("{}.desktop", id);
  std::error_code ec;
  if (!ativo) {
    // Removing a file that is not there sets no error, so switching off twice succeeds.
    fs::remove(arquivo, ec);
    if (ec) return base::falha(fmt::format("não consegui remover {}: {}", arquivo.string(), ec.message()));
    return {};
  }
  // A path taken from /proc/self/exe after an update names the deleted
  // image; the entry must name the file that is there.
  auto texto = entrada_inicio_com_sistema(sem_marca_de_apagado(executavel));
  if (!texto) return std::unexpected(texto.error());
  return gravar_inteiro(arquivo, *texto);
}

// Three outcomes: an error when the file cannot be opened or locked, an empty optional when
// another holder has the lock, and otherwise the lock itself, held for as long as the object
// lives.
base::Resultado<std::optional<TravaInstancia>> TravaInstancia::tentar(const fs::path& arquivo) {
  std::error_code ec;
  // The folder may be the user's private one: made, it is the user's alone.
  if (fs::create_directories(arquivo.parent_path(), ec)) {
    // Reached only when the folder was made just now; the permissions of one that already existed
    // are left alone.
    fs::permissions(arquivo.parent_path(), fs::perms::owner_all, ec);
  }
  // Close-on-exec keeps programs started from here from inheriting the descriptor, which would
  // hold the lock after this process ends.
  const int fd = ::open(arquivo.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::falha(fmt::format("não consegui abrir {}: {}", arquivo.string(),
                                   std::error_code(errno, std::generic_category()).message()));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because the close may change errno.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<TravaInstancia>();
    return base::falha(fmt::format("não consegui travar {}: {}", arquivo.string(),
                                   std::error_code(e, std::generic_category()).message()));
  }
  return std::optional<TravaInstancia>(TravaInstancia(fd));
}

TravaInstancia::~TravaInstancia() {
  // Closing the descriptor releases the lock, and the file itself stays on disk. A negative value
  // means there is nothing to release.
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
  // An address without "://" has an empty scheme and was refused above, so `esquema_fim` is a real
  // position here.
  const auto resto = url.substr(esquema_fim + 3);
  if (resto.empty() || resto.front() == '/') return base::falha(fmt::format("endereço sem servidor: {}", url));
  // Looks at the whole address, not just the server. Bytes from 0x80 up pass, so accented letters
  // are accepted.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return base::falha("o endereço tem espaços ou caracteres de controle");
  }
  return std::string(url);
}

}  // namespace lexoria::app
