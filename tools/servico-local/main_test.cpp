// The program prints its address, serves, and ends cleanly on SIGTERM.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/http_cliente.h"
#include "base/processo.h"

namespace {

// The first line of the child's standard output, waiting up to 10 s.
std::string primeira_linha(int fd) {
  std::string linha;
  char c;
  while (true) {
    // The 10 s start again for each byte. On a timeout or an error the caller gets what has
    // arrived so far, possibly nothing.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return linha;
    // Reading byte by byte leaves the following lines in the pipe, so the next call starts exactly
    // at the next line. The newline is dropped, and a line cut short by the end of output is
    // returned as it is.
    if (::read(fd, &c, 1) != 1 || c == '\n') return linha;
    linha.push_back(c);
  }
}

TEST(ServicoLocalPrograma, ImprimeEnderecoServeEParaComSigterm) {
  // Without --porta the program asks for port 0 and the system picks a free one, so the address
  // has to be read from the output.
  auto filho = base::ProcessoFilho::iniciar({SERVICO_LOCAL_PROGRAMA},
                                            base::DestinoSaida::tubo,
                                            base::DestinoSaida::descartar);
  ASSERT_TRUE(filho) << filho.error().mensagem();
  std::string endereco = primeira_linha(filho->fd_saida());
  ASSERT_TRUE(endereco.starts_with("http://127.0.0.1:")) << endereco;

  base::ClienteHttp cliente;
  // Any HTTP answer shows that the service is up; a path without a route gives 404.
  auto r = cliente.enviar(base::Requisicao::get(endereco + "/nada"));
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->status, 404);

  ASSERT_TRUE(filho->sinalizar(SIGTERM));
  auto estado = filho->esperar();
  ASSERT_TRUE(estado) << estado.error().mensagem();
  // The program takes SIGTERM through sigwait and returns 0, so success here means an orderly
  // exit, not death by the signal.
  EXPECT_TRUE(estado->sucesso()) << estado->descricao();
}

TEST(ServicoLocalPrograma, ImprimeCodigosDePareamentoDeUsoUnico) {
  auto filho = base::ProcessoFilho::iniciar({SERVICO_LOCAL_PROGRAMA},
                                            base::DestinoSaida::tubo,
                                            base::DestinoSaida::descartar);
  ASSERT_TRUE(filho) << filho.error().mensagem();
  const std::string endereco = primeira_linha(filho->fd_saida());
  const std::string prefixo = "código de pareamento: ";
  // Without --portal the pairing code comes right after the address.
  const std::string linha = primeira_linha(filho->fd_saida());
  ASSERT_TRUE(linha.starts_with(prefixo)) << linha;
  const std::string codigo = linha.substr(prefixo.size());
  EXPECT_EQ(codigo.size(), 8u) << linha;

  base::ClienteHttp cliente;
  // Sends the same code on each call: the first redeems it, the second must find it spent and get
  // 404.
  auto resgatar = [&] {
    return cliente.enviar(base::Requisicao::post(endereco + "/api/v1/agent/pair/redeem")
                              .com_json({{"codigo", codigo}}));
  };
  auto r = resgatar();
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->status, 200);
  // A body that is not JSON becomes null, whose "device_token" is no string, so the check fails
  // and shows the body instead of throwing.
  EXPECT_TRUE(r->json().value_or(nullptr)["device_token"].is_string()) << r->corpo;
  EXPECT_EQ(resgatar().value().status, 404);

  auto novo = cliente.enviar(base::Requisicao::post(endereco + "/teste/pareamento/codigo"));
  ASSERT_TRUE(novo);
  // The code in the reply must be the one printed. The read waits for the line, so it does not
  // matter which arrives first.
  EXPECT_EQ(primeira_linha(filho->fd_saida()),
            prefixo + novo->json().value_or(nullptr)["codigo"].get<std::string>());

  ASSERT_TRUE(filho->sinalizar(SIGTERM));
  ASSERT_TRUE(filho->esperar());
}

TEST(ServicoLocalPrograma, FilaDeJobsDoArquivoTokenEPortal) {
  // The process id keeps test processes running at the same time from sharing a file.
  const auto arquivo = std::filesystem::temp_directory_path() /
                       ("servico-local-jobs-" + std::to_string(::getpid()) + ".json");
  {
    // The inner block closes the stream, so the whole file is on disk before the program reads it.
    std::ofstream out(arquivo);
    out << R"({"jobs":[{"id":5,"tipo":"c","tribunal_codigo":"TJLX","payload":{}}],)"
        << R"("playbooks":{"TJLX":{"tribunal":"TJLX","versao":1,"fluxos":{}}}})";
  }
  auto filho = base::ProcessoFilho::iniciar(
      {SERVICO_LOCAL_PROGRAMA, "--token", "t", "--jobs", arquivo.string(), "--portal"},
      base::DestinoSaida::tubo, base::DestinoSaida::descartar);
  ASSERT_TRUE(filho) << filho.error().mensagem();
  const std::string endereco = primeira_linha(filho->fd_saida());
  // With --portal the order is address, portal origin, Chromium switches, then the pairing code,
  // which this test leaves unread.
  const std::string portal = primeira_linha(filho->fd_saida());
  const auto argumentos = nlohmann::json::parse(primeira_linha(filho->fd_saida()), nullptr, false);
  // The program loads the jobs before it prints its address, so the file is no longer needed.
  std::filesystem::remove(arquivo);
  EXPECT_TRUE(portal.starts_with("https://consulta.tjlx.jus.br:")) << portal;
  ASSERT_TRUE(argumentos.is_array());
  EXPECT_EQ(argumentos.size(), 2u);

  base::ClienteHttp cliente;
  const std::string base = endereco + "/api/v1/agent";
  // The refused request must not use up the job: the next one, with the token, still gets job 5.
  EXPECT_EQ(cliente.enviar(base::Requisicao::get(base + "/jobs/next"))->status, 401);
  auto job = cliente.enviar(base::Requisicao::get(base + "/jobs/next").com_token("t"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->json().value()["job"]["id"], 5);
  auto playbook = cliente.enviar(base::Requisicao::get(base + "/playbooks/TJLX").com_token("t"));
  EXPECT_EQ(playbook->json().value()["tribunal"], "TJLX");
  // The control routes fill the queue while it runs.
  auto posto = cliente.enviar(base::Requisicao::post(endereco + "/teste/jobs")
                                  .com_json({{"id", 6}, {"tipo", "c"}, {"tribunal_codigo", "T"}, {"payload", nullptr}}));
  // This route takes no bearer although the program runs with --token, and it accepts a null
  // payload.
  EXPECT_EQ(posto->status, 200);
  job = cliente.enviar(base::Requisicao::get(base + "/jobs/next").com_token("t"));
  // Job 5 was already handed out, so the queue moves on to job 6.
  EXPECT_EQ(job->json().value()["job"]["id"], 6);

  ASSERT_TRUE(filho->sinalizar(SIGTERM));
  auto estado = filho->esperar();
  ASSERT_TRUE(estado);
  EXPECT_TRUE(estado->sucesso()) << estado->descricao();
}

TEST(ServicoLocalPrograma, VistasDaDemoSemBearerEsemOToken) {
  auto filho = base::ProcessoFilho::iniciar({SERVICO_LOCAL_PROGRAMA, "--token", "t"},
                                            base::DestinoSaida::tubo,
                                            base::DestinoSaida::descartar);
  ASSERT_TRUE(filho) << filho.error().mensagem();
  const std::string endereco = primeira_linha(filho->fd_saida());
  // The prefix is measured in bytes, as substr needs: in UTF-8 "ó" takes two, so its 22 characters
  // make 23 bytes.
  const std::string codigo = primeira_linha(filho->fd_saida()).substr(std::string("código de pareamento: ").size());

  base::ClienteHttp cliente;
  // Redeeming needs no bearer even under --token, since a new device has none yet.
  auto pareado = cliente.enviar(base::Requisicao::post(endereco + "/api/v1/agent/pair/redeem")
                                    .com_json({{"codigo", codigo}, {"nome", "PC-1"}}));
  ASSERT_TRUE(pareado);
  const std::string token = pareado->json().value()["device_token"].get<std::string>();
  auto pareados = cliente.enviar(base::Requisicao::get(endereco + "/teste/pareamentos"));
  ASSERT_TRUE(pareados);
  EXPECT_EQ(pareados->status, 200);
  EXPECT_EQ(pareados->json().value()[0]["nome"], "PC-1");
  // The list of pairings is open to callers without a bearer, so the device token must not appear
  // anywhere in it.
  EXPECT_EQ(pareados->corpo.find(token), std::string::npos) << pareados->corpo;

  // A folder answers 404 just like a missing path: the route serves file contents only.
  const struct {
    std::string caminho;
    int status;
    std::string corpo;
  } casos[] = {
      {"Documentos/leia-me.txt", 200, "Arquivo de exemplo do Drive.\n"},
      {"Documentos", 404, ""},
      {"Documentos/nada.txt", 404, ""},
  };
  for (const auto& c : casos) {
    auto r = cliente.enviar(base::Requisicao::get(endereco + "/teste/drive/arquivo?caminho=" + c.caminho));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.caminho;
    // The bodies of the 404 answers are left unchecked.
    if (c.status == 200) {
      EXPECT_EQ(r->corpo, c.corpo);
    }
  }
  // Without --portal the portal's log is simply empty.
  auto pedidos = cliente.enviar(base::Requisicao::get(endereco + "/teste/portal/pedidos"));
  ASSERT_TRUE(pedidos);
  EXPECT_EQ(pedidos->corpo, "[]");

  ASSERT_TRUE(filho->sinalizar(SIGTERM));
  ASSERT_TRUE(filho->esperar());
}

TEST(ServicoLocalPrograma, PortaInvalidaEUsoErrado) {
  // 70000 parses but exceeds 65535; "12x" stops at the "x" with text left over; "--outra" is
  // unknown. The unreadable jobs file is noticed after the service has started, yet also ends with
  // status 2.
  for (auto args : {std::vector<std::string>{"--porta", "70000"},
                    std::vector<std::string>{"--porta", "12x"},
                    std::vector<std::string>{"--outra"},
                    std::vector<std::string>{"--jobs", "/nao/existe.json"}}) {
    args.insert(args.begin(), SERVICO_LOCAL_PROGRAMA);
    // Waits for the program to end, so a case belongs here only if it exits before the program
    // starts waiting for a signal.
    auto saida = base::executar(args);
    ASSERT_TRUE(saida) << saida.error().mensagem();
    EXPECT_EQ(saida->estado.codigo, 2) << args[1];
  }
}

}  // namespace
