// The program prints its address, serves, and ends cleanly on SIGTERM.
#include <poll.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/processo.h"

namespace {

// The first line of the child's standard output, waiting up to 10 s.
std::string primeira_linha(int fd) {
  std::string linha;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return linha;
    if (::read(fd, &c, 1) != 1 || c == '\n') return linha;
    linha.push_back(c);
  }
}

TEST(ServicoLocalPrograma, ImprimeEnderecoServeEParaComSigterm) {
  auto filho = base::ProcessoFilho::iniciar({SERVICO_LOCAL_PROGRAMA},
                                            base::DestinoSaida::tubo,
                                            base::DestinoSaida::descartar);
  ASSERT_TRUE(filho) << filho.error().mensagem();
  std::string endereco = primeira_linha(filho->fd_saida());
  ASSERT_TRUE(endereco.starts_with("http://127.0.0.1:")) << endereco;

  base::ClienteHttp cliente;
  auto r = cliente.enviar(base::Requisicao::get(endereco + "/nada"));
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->status, 404);

  ASSERT_TRUE(filho->sinalizar(SIGTERM));
  auto estado = filho->esperar();
  ASSERT_TRUE(estado) << estado.error().mensagem();
  EXPECT_TRUE(estado->sucesso()) << estado->descricao();
}

TEST(ServicoLocalPrograma, PortaInvalidaEUsoErrado) {
  for (auto args : {std::vector<std::string>{"--porta", "70000"},
                    std::vector<std::string>{"--porta", "12x"},
                    std::vector<std::string>{"--outra"}}) {
    args.insert(args.begin(), SERVICO_LOCAL_PROGRAMA);
    auto saida = base::executar(args);
    ASSERT_TRUE(saida) << saida.error().mensagem();
    EXPECT_EQ(saida->estado.codigo, 2) << args[1];
  }
}

}  // namespace
