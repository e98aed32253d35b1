#include "src/plataforma/cofre_credenciais.h"

#include <chrono>

#include <gtest/gtest.h>

#include "src/plataforma/secret_service_test_support.h"

namespace lexoria::plataforma {
namespace {

constexpr std::string_view SERVICO = "br.com.lexoria.helper.teste";

TEST(CofreSecretService, GravaLeSubstituiEApaga) {
  EXIGIR_CHAVEIRO();
  auto cofre = cofre_do_sistema();
  const std::string usuario = "gravacao";

  auto ausente = cofre->ler(SERVICO, usuario);
  ASSERT_FALSE(ausente);
  EXPECT_TRUE(ausente.error().e(base::TipoErro::not_found)) << ausente.error().mensagem();

  // Stored and read back byte for byte: blanks and non-ASCII stay.
  const std::string segredo = "  tök en\t\n";
  ASSERT_TRUE(cofre->gravar(SERVICO, usuario, segredo));
  EXPECT_EQ(cofre->ler(SERVICO, usuario).value_or("?"), segredo);

  ASSERT_TRUE(cofre->gravar(SERVICO, usuario, "segundo"));
  EXPECT_EQ(cofre->ler(SERVICO, usuario).value_or("?"), "segundo");
  // The other user name of the same service is another entry.
  EXPECT_FALSE(cofre->ler(SERVICO, "outro"));

  ASSERT_TRUE(cofre->apagar(SERVICO, usuario));
  EXPECT_FALSE(cofre->ler(SERVICO, usuario));
  EXPECT_TRUE(cofre->apagar(SERVICO, usuario));
}

TEST(CofreSecretService, SemServicoNoBarramentoFalhaLogo) {
  EXIGIR_CHAVEIRO();
  auto& chaveiro = **teste::chaveiro_compartilhado();
  auto cofre = cofre_do_sistema();
  ASSERT_TRUE(cofre->gravar(SERVICO, "x", "antes"));
  chaveiro.parar_chaveiro();

  const auto inicio = std::chrono::steady_clock::now();
  auto lido = cofre->ler(SERVICO, "x");
  ASSERT_FALSE(lido);
  EXPECT_FALSE(lido.error().e(base::TipoErro::not_found)) << lido.error().mensagem();
  EXPECT_FALSE(cofre->gravar(SERVICO, "x", "y"));
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(10));

  // The same store object finds a keyring that comes back.
  ASSERT_TRUE(chaveiro.iniciar_chaveiro());
  EXPECT_EQ(cofre->ler(SERVICO, "x").value_or("?"), "antes");
}

TEST(CofreSecretService, ChaveiroTrancadoNaoPedeSenhaNaLeitura) {
  EXIGIR_CHAVEIRO();
  auto& chaveiro = **teste::chaveiro_compartilhado();
  auto cofre = cofre_do_sistema();
  ASSERT_TRUE(cofre->gravar(SERVICO, "trancado", "segredo"));
  ASSERT_TRUE(chaveiro.trancar());

  // No display is there to show a prompt: a read that asked for one would
  // fail only after the prompter gives up, or hang; it must answer at once.
  auto lido = cofre->ler(SERVICO, "trancado");
  ASSERT_FALSE(lido);
  EXPECT_NE(lido.error().mensagem().find("trancado"), std::string::npos)
      << lido.error().mensagem();

  chaveiro.parar_chaveiro();
  ASSERT_TRUE(chaveiro.iniciar_chaveiro());
  EXPECT_EQ(cofre->ler(SERVICO, "trancado").value_or("?"), "segredo");
}

}  // namespace
}  // namespace lexoria::plataforma
