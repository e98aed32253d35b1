// Starts the stand-in service on 127.0.0.1 and serves until SIGINT or SIGTERM.
//   servico-local [--porta N] [--token T] [--jobs ARQUIVO] [--portal]
//
// The first line of standard output is the service's address. --token makes
// every agent and Drive route demand that bearer; --jobs fills the job queue
// (and the court playbooks) from a JSON file: a list of jobs, or
// {"jobs": [...], "playbooks": {court: playbook}}. --portal also starts the
// court portal stand-in and prints two more lines: its origin (the jobs'
// base_url) and the Chromium switches that reach it, as the JSON list the
// agent's test builds read from LEXORIA_CHROME_ARGS. Then comes a line
// "código de pareamento: NNNNNNNN", and one more on each POST
// /teste/pareamento/codigo.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/agente_api.h"
#include "tests/support/atualizacao_local.h"
#include "tests/support/drive_api.h"
#include "tests/support/pareamento_local.h"
#include "tests/support/portal_tribunal.h"
#include "tests/support/servico_local.h"

namespace {

int uso() {
  std::fputs("uso: servico-local [--porta N] [--token T] [--jobs ARQUIVO] [--portal]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long porta = 0;
  std::optional<std::string> token, arquivo_jobs;
  bool com_portal = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--porta" || arg == "--port") && i + 1 < argc) {
      char* fim = nullptr;
      errno = 0;
      porta = std::strtoul(argv[++i], &fim, 10);
      if (errno != 0 || *fim != '\0' || porta > 65535) return uso();
    } else if (arg == "--token" && i + 1 < argc) {
      token = argv[++i];
    } else if (arg == "--jobs" && i + 1 < argc) {
      arquivo_jobs = argv[++i];
    } else if (arg == "--portal") {
      com_portal = true;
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
  if (token) (*servico)->exigir_token(*token);
  // The Drive API, with a small tree to browse.
  auto drive = lexoria::teste::DriveApiLocal::install(**servico);
  drive->put_folder("Documentos");
  drive->put_file("Documentos/leia-me.txt", "Arquivo de exemplo do Drive.\n");
  drive->put_folder("Processos");

  auto agente = lexoria::teste::AgenteApiLocal::instalar(**servico);
  if (arquivo_jobs) {
    std::ifstream in(*arquivo_jobs);
    auto conteudo = nlohmann::json::parse(in, nullptr, false);
    if (!in.good() && !in.eof()) conteudo = nlohmann::json::value_t::discarded;
    if (conteudo.is_discarded()) {
      fmt::print(stderr, "servico-local: {} não é um arquivo JSON legível\n", *arquivo_jobs);
      return 2;
    }
    if (auto r = agente->carregar(conteudo); !r) {
      fmt::print(stderr, "servico-local: {}: {}\n", *arquivo_jobs, r.error().mensagem());
      return 2;
    }
  }

  std::unique_ptr<lexoria::teste::PortalTribunalLocal> portal;
  if (com_portal) {
    auto p = lexoria::teste::PortalTribunalLocal::iniciar();
    if (!p) {
      fmt::print(stderr, "servico-local: {}\n", p.error().mensagem());
      return 1;
    }
    portal = std::move(*p);
  }

  // Pairing codes are printed now and on each POST /teste/pareamento/codigo.
  auto pareamento = lexoria::teste::PareamentoLocal::instalar(**servico, [](const std::string& c) {
    fmt::print("código de pareamento: {}\n", c);
    std::fflush(stdout);
  });
  lexoria::teste::AtualizacaoLocal::instalar(**servico);

  fmt::print("{}\n", (*servico)->endereco());
  if (portal) {
    fmt::print("{}\n{}\n", portal->origem(), nlohmann::json(portal->argumentos_chrome()).dump());
  }
  std::fflush(stdout);
  pareamento->novo_codigo();

  int recebido = 0;
  sigwait(&sinais, &recebido);
  if (portal) portal->parar();
  (*servico)->parar();
  return 0;
}
