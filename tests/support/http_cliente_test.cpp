// The HTTP client against the stand-in service over loopback.
#include <gtest/gtest.h>

#include "base/http.h"
#include "tests/support/servico_local.h"

namespace {

using base::ClienteHttp;
using base::Requisicao;
using lexoria::teste::PedidoRecebido;
using lexoria::teste::RespostaLocal;
using lexoria::teste::ServicoLocal;

class ClienteHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ServicoLocal::iniciar();
    ASSERT_TRUE(s) << s.error().mensagem();
    servico = std::move(*s);
  }

  std::unique_ptr<ServicoLocal> servico;
  ClienteHttp cliente;
};

TEST_F(ClienteHttpTest, SemTokenNaoEnviaAuthorizationNemUserAgent) {
  servico->rota("GET", "/eco", [](const PedidoRecebido&) {
    return RespostaLocal::json({{"ok", true}});
  });
  auto r = cliente.enviar(Requisicao::get(servico->url("/eco")));
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->motivo, "OK");
  EXPECT_EQ(r->json().value()["ok"], true);
  auto diario = servico->diario("GET", "/eco");
  ASSERT_EQ(diario.size(), 1u);
  EXPECT_FALSE(diario[0].cabecalho("authorization"));
  EXPECT_FALSE(diario[0].cabecalho("user-agent"));
}

}  // namespace
