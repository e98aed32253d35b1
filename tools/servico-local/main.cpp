// Starts the stand-in service on 127.0.0.1 and serves until SIGINT or SIGTERM.
//   servico-local [--porta N]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "tests/support/atualizacao_local.h"
#include "tests/support/drive_api.h"
#include "tests/support/pareamento_local.h"
#include "tests/support/servico_local.h"

namespace {

int uso() {
  std::fputs("uso: servico-local [--porta N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long porta = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--porta" || arg == "--port") && i + 1 < argc) {
      char* fim = nullptr;
      errno = 0;
      porta = std::strtoul(argv[++i], &fim, 10);
      if (errno != 0 || *fim != '\0' || porta > 65535) return uso();
    } else {
      return uso();
    }
  }

  // Block the signals before any thread starts so only sigwait sees them.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGINT);
  sigaddset(&sinais, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

  auto servico = lexoria::teste::ServicoLocal::iniciar(
      static_cast<std::uint16_t>(porta));
  if (!servico) {
    fmt::print(stderr, "servico-local: {}\n", servico.error().mensagem());
    return 1;
  }
  // The Drive API, with a small tree to browse.
  auto drive = lexoria::teste::DriveApiLocal::install(**servico);
  drive->put_folder("Documentos");
  drive->put_file("Documentos/leia-me.txt", "Arquivo de exemplo do Drive.\n");
  drive->put_folder("Processos");

  // Pairing codes are printed now and on each POST /teste/pareamento/codigo.
  auto pareamento = lexoria::teste::PareamentoLocal::instalar(**servico, [](const std::string& c) {
    fmt::print("código de pareamento: {}\n", c);
    std::fflush(stdout);
  });
  lexoria::teste::AtualizacaoLocal::instalar(**servico);

  fmt::print("{}\n", (*servico)->endereco());
  std::fflush(stdout);
  pareamento->novo_codigo();

  int recebido = 0;
  sigwait(&sinais, &recebido);
  (*servico)->parar();
  return 0;
}
