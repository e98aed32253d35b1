/*
 * Creates private folders and reads whole files through direct POSIX calls, turning each errno
 * into an error whose message names the path. The functions are independent and share no state.
 * Only a read that fails with ENOENT is marked `not_found`; the key code in protecao_dados.cpp
 * relies on that to tell an absent key from an unreadable one.
 */
#include "src/plataforma/arquivos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "agent/drive-core/src/config/atomic_file.h"

namespace lexoria::plataforma {

namespace {

base::Erro falha_pasta(const std::filesystem::path& pasta, const base::Erro& causa) {
  return base::Erro(fmt::format("não consegui criar a pasta {}: {}", pasta.string(),
                                causa.mensagem()));
}

base::Erro falha_leitura(const std::filesystem::path& arquivo, int numero) {
  return base::Erro(fmt::format("não consegui ler {}: {}", arquivo.string(),
                                drive_core::system_error(numero).mensagem()),
                    numero == ENOENT ? base::TipoErro::not_found : base::TipoErro::geral);
}

}  // namespace

base::Resultado<void> criar_pasta_privada(const std::filesystem::path& pasta) {
  std::error_code ec;
  // A bare relative name has an empty parent, and there is nothing to create for it.
  if (auto pai = pasta.parent_path(); !pai.empty()) {
    std::filesystem::create_directories(pai, ec);
    if (ec) return base::falha(falha_pasta(pai, drive_core::system_error(ec)));
  }
  // The mode goes in with the creation itself, so the folder never exists with wider access, as it
  // would with a later chmod.
  if (::mkdir(pasta.c_str(), 0700) != 0 && errno != EEXIST)
    return base::falha(falha_pasta(pasta, drive_core::system_error(errno)));
  // EEXIST is also what mkdir gives when a regular file has this name.
  if (!std::filesystem::is_directory(pasta, ec))
    return base::falha(fmt::format("{} não é uma pasta", pasta.string()));
  return {};
}

base::Resultado<std::string> ler_arquivo(const std::filesystem::path& arquivo) {
  const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::falha(falha_leitura(arquivo, errno));
  std::string conteudo;
  char bloco[16 * 1024];
  for (;;) {
    const ssize_t lidos = ::read(fd, bloco, sizeof bloco);
    if (lidos < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so it is kept first.
      const int numero = errno;
      ::close(fd);
      return base::falha(falha_leitura(arquivo, numero));
    }
    if (lidos == 0) break;
    conteudo.append(bloco, static_cast<std::size_t>(lidos));
  }
  ::close(fd);
  return conteudo;
}

}  // namespace lexoria::plataforma
