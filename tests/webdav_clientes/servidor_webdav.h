#pragma once
// Starts tools/drive-webdav as a child process on a free loopback port, with
// its Drive in a temporary folder, and stops it when the test ends: what the
// real WebDAV clients talk to.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "agent/drive-core/src/testing/temp_files.h"
#include "base/erro.h"
#include "base/processo.h"

namespace drive_core::clientes {

// A fresh folder for one test, removed with everything in it.
class PastaTemporaria {
 public:
  const std::filesystem::path& caminho() const { return pasta_.path(); }

 private:
  drive_core::testing::TempDir pasta_{"dav-clientes"};
};

class ServidorWebdav {
 public:
  // Fails when the program does not start or prints no URL within 10 s.
  // `--seed` adds the sample folders Documentos and Modelos.
  static base::Resultado<std::unique_ptr<ServidorWebdav>> iniciar(
      const std::filesystem::path& pasta, bool com_exemplos = false) {
    std::vector<std::string> argv = {DRIVE_WEBDAV_BIN, "--port", "0", "--work-dir",
                                     pasta.string()};
    if (com_exemplos) argv.push_back("--seed");
    auto filho = base::ProcessoFilho::iniciar(argv,
        base::DestinoSaida::tubo, base::DestinoSaida::descartar);
    if (!filho) return std::unexpected(filho.error());
    std::string linha;
    auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (linha.find('\n') == std::string::npos) {
      pollfd pfd{filho->fd_saida(), POLLIN, 0};
      auto restante = std::chrono::duration_cast<std::chrono::milliseconds>(
          limite - std::chrono::steady_clock::now());
      if (restante.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(restante.count())) <= 0)
        return base::falha("drive-webdav printed no URL");
      char byte;
      if (::read(filho->fd_saida(), &byte, 1) != 1) return base::falha("drive-webdav ended");
      linha += byte;
    }
    linha.pop_back();
    filho->drenar_em_segundo_plano();
    return std::unique_ptr<ServidorWebdav>(new ServidorWebdav(std::move(*filho), linha));
  }

  ~ServidorWebdav() {
    (void)filho_.sinalizar(SIGTERM);
    (void)filho_.esperar();
  }

  // "http://127.0.0.1:<port>/drive/<id>/Lexoria"
  const std::string& url() const { return url_; }

 private:
  ServidorWebdav(base::ProcessoFilho filho, std::string url)
      : filho_(std::move(filho)), url_(std::move(url)) {}

  base::ProcessoFilho filho_;
  std::string url_;
};

}  // namespace drive_core::clientes
