#include "src/app/pareamento.h"

#include "src/app/nome_computador.h"

#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "agent/drive-core/src/testing/temp_files.h"
#include "base/servico.h"
#include "src/app/aplicativo_falso.h"
#include "src/plataforma/cofre_falso.h"
#include "tests/support/pareamento_local.h"
#include "tests/support/servico_local.h"

namespace lexoria::app {
namespace {

using namespace std::chrono_literals;
using teste::PareamentoLocal;
using teste::RespostaLocal;
using teste::ServicoLocal;

class Pareamento : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ServicoLocal::iniciar();
    ASSERT_TRUE(s) << s.error().mensagem();
    servico_ = std::move(*s);
    pareamento_ = PareamentoLocal::instalar(*servico_);
    cofre_ = std::make_shared<plataforma::CofreFalso>();
    armazem_ = std::make_shared<ArmazemToken>(
        cofre_, plataforma::protecao_com_chave(dir_.path() / "chave"), dir_.path() / "home");
  }

  // Builds a fresh set on each call, so a test can change one field without affecting later
  // pairings.
  ServicosPareamento servicos() {
    ServicosPareamento s;
    s.armazem = armazem_;
    s.base_api = servico_->url(PareamentoLocal::kPrefixo);
    // A fixed name with an accented letter makes the request body predictable and shows UTF-8
    // going through unescaped.
    s.nome_do_computador = [] { return std::string("ESCRITÓRIO-3"); };
    s.iniciar_motor = [this](Aplicativo&, std::string token) {
      // Called from the blocking pool while the test thread may read the list.
      std::lock_guard t(m_);
      motores_.push_back(std::move(token));
    };
    s.reiniciar_drive = [this](Aplicativo&) {
      std::lock_guard t(m_);
      ++drives_;
    };
    return s;
  }

  // Blocks until the whole task is done, storing and callbacks included, so results can be checked
  // right after it without polling.
  base::Resultado<void> parear_com(std::string codigo, ServicosPareamento s) {
    return app_.runtime().bloquear_em(parear(app_, std::move(codigo), std::move(s)));
  }
  base::Resultado<void> parear_com(std::string codigo) { return parear_com(std::move(codigo), servicos()); }

  // Replaces the stand-in's answer to the redeem call.
  void responder(RespostaLocal resposta) {
    // Registered as public because the redeem call carries no Authorization header: the computer
    // has no token yet.
    servico_->rota("POST", pareamento_->padrao(),
                   [resposta](const teste::PedidoRecebido&) { return resposta; },
                   {.publica = true});
  }

  // Returns a copy taken under the lock, so the caller can compare it freely.
  std::vector<std::string> motores() {
    std::lock_guard t(m_);
    return motores_;
  }
  int drives() {
    std::lock_guard t(m_);
    return drives_;
  }

  drive_core::testing::TempDir dir_{"pareamento-test"};
  AplicativoFalso app_;
  std::unique_ptr<ServicoLocal> servico_;
  std::shared_ptr<PareamentoLocal> pareamento_;
  std::shared_ptr<plataforma::CofreFalso> cofre_;
  std::shared_ptr<ArmazemToken> armazem_;
  // Guards `motores_` and `drives_`.
  std::mutex m_;
  std::vector<std::string> motores_;
  int drives_ = 0;
};

TEST_F(Pareamento, CodigoValidoGuardaOTokenIniciaOMotorEReiniciaODrive) {
  const std::string codigo = pareamento_->novo_codigo();
  ASSERT_EQ(codigo.size(), 8u);

  auto r = parear_com(codigo);
  ASSERT_TRUE(r) << r.error().mensagem();

  const auto pareados = pareamento_->pareados();
  ASSERT_EQ(pareados.size(), 1u);
  const std::string token = pareados[0].device_token;
  // The same token must reach both the store and the work loop.
  EXPECT_EQ(armazem_->carregar(), token);
  EXPECT_EQ(motores(), std::vector<std::string>{token});
  EXPECT_EQ(drives(), 1);

  const auto diario = servico_->diario("POST", "/api/v1/agent/pair/redeem");
  ASSERT_EQ(diario.size(), 1u);
  // Compares the raw text, so a change in key order, spacing or escaping fails here too.
  EXPECT_EQ(diario[0].corpo,
            "{\"codigo\":\"" + codigo +
                "\",\"nome\":\"ESCRITÓRIO-3\",\"plataforma\":\"linux\",\"versao_agent\":\"0.3.8\"}");
  EXPECT_EQ(diario[0].cabecalho("Content-Type"), "application/json");
  // Pairing is what obtains the token, so the request must not claim one.
  EXPECT_FALSE(diario[0].cabecalho("Authorization"));

  // A code redeems once.
  auto de_novo = parear_com(codigo);
  ASSERT_FALSE(de_novo);
  EXPECT_EQ(de_novo.error().mensagem(), "backend recusou pareamento (HTTP 404)");
  EXPECT_EQ(motores().size(), 1u);
  EXPECT_EQ(drives(), 1);
}

TEST_F(Pareamento, RespostasDoServico) {
  struct Caso {
    const char* nome;
    RespostaLocal resposta;
    std::optional<std::string> token;  // stored on success
    std::string erro;                  // otherwise
  };
  // Columns count from 1. In the duplicate case the second key closes at column 34: the brace, the
  // first key, the colon, "a" and the comma take 20 characters and the quoted key 14 more. In the
  // long list, column 6 is where the second element begins, after the one value the array form
  // takes.
  const Caso casos[] = {
      {"chave a mais", RespostaLocal::texto(R"({"outra":[1,{}],"device_token":"tok-1","x":null})"),
       "tok-1", ""},
      {"forma de lista", RespostaLocal::texto(R"(["tok-2"])"), "tok-2", ""},
      {"chave duplicada", RespostaLocal::texto(R"({"device_token":"a","device_token":"b"})"),
       std::nullopt, "resposta inválida: duplicate field `device_token` at line 1 column 34"},
      {"lixo depois", RespostaLocal::texto(R"({"device_token":"a"} x)"), std::nullopt,
       "resposta inválida: trailing characters at line 1 column 22"},
      {"corpo vazio", RespostaLocal::texto(""), std::nullopt,
       "resposta inválida: EOF while parsing a value at line 1 column 0"},
      {"sem a chave", RespostaLocal::texto("{}"), std::nullopt,
       "resposta inválida: missing field `device_token` at line 1 column 2"},
      {"tipo errado", RespostaLocal::texto(R"({"device_token":7})"), std::nullopt,
       "resposta inválida: invalid type: integer `7`, expected a string at line 1 column 17"},
      {"lista longa", RespostaLocal::texto(R"(["a","b"])"), std::nullopt,
       "resposta inválida: trailing characters at line 1 column 6"},
      {"401", RespostaLocal::texto(R"({"device_token":"nao-usar"})", 401), std::nullopt,
       "backend recusou pareamento (HTTP 401)"},
      {"500", RespostaLocal::texto("", 500), std::nullopt, "backend recusou pareamento (HTTP 500)"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // Without this, a token stored by an earlier row could satisfy or spoil the next one. Erasing
    // has to succeed even when nothing is stored, as in the first row.
    ASSERT_TRUE(cofre_->apagar(base::ID_APLICATIVO, "device_token"));
    // The previous `parear_com` has returned, so its callbacks are over and the records can be
    // reset.
    motores_.clear();
    drives_ = 0;
    responder(c.resposta);
    // The code's value does not matter here, because the replaced route answers the same to any
    // request.
    auto r = parear_com("12345678");
    if (c.token) {
      ASSERT_TRUE(r) << r.error().mensagem();
      // Both sides are optionals, so an empty store would fail the comparison instead of being
      // dereferenced.
      EXPECT_EQ(armazem_->carregar(), c.token);
      EXPECT_EQ(motores(), std::vector<std::string>{*c.token});
      EXPECT_EQ(drives(), 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().mensagem(), c.erro);
      // The 401 row carries a token in its body, and this shows that it was not kept.
      EXPECT_EQ(armazem_->carregar(), std::nullopt);
      EXPECT_TRUE(motores().empty());
      EXPECT_EQ(drives(), 0);
    }
  }
}

TEST_F(Pareamento, SemRespostaEhFalhaDeRede) {
  // Refused: a port nobody listens on any more.
  auto fechado = ServicoLocal::iniciar();
  ASSERT_TRUE(fechado);
  // Taken while the service is up, so the address names a real port that is closed a moment later.
  const std::string base = (*fechado)->url("/api/v1/agent");
  (*fechado)->parar();
  fechado->reset();
  auto s = servicos();
  s.base_api = base;
  auto recusado = parear_com("12345678", s);
  ASSERT_FALSE(recusado);
  // A plain sentence, without the address or curl's English.
  EXPECT_EQ(recusado.error().mensagem(),
            "falha de rede: não consegui me conectar ao servidor do Lexoria. Verifique a conexão com a "
            "internet e tente de novo.");

  // Time limit: the service takes longer than the call may.
  servico_->falhar("POST", pareamento_->padrao(), {.atraso = 5s});
  s = servicos();
  s.limite = 300ms;
  const auto inicio = std::chrono::steady_clock::now();
  auto esgotado = parear_com(pareamento_->novo_codigo(), s);
  // The answer is held for 5 s and the limit is 300 ms. Finishing under 4 s proves the call gave
  // up by itself, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 4s);
  ASSERT_FALSE(esgotado);
  EXPECT_EQ(esgotado.error().mensagem(),
            "falha de rede: o servidor do Lexoria não respondeu a tempo. Tente de novo em alguns instantes.");

  // Checked once for both failures, since neither may leave anything behind.
  EXPECT_EQ(armazem_->carregar(), std::nullopt);
  EXPECT_TRUE(motores().empty());
  EXPECT_EQ(drives(), 0);
}

TEST_F(Pareamento, PedidoLevaONomeDoHostDoSistema) {
  auto s = servicos();
  // With no function given, `parear` asks the system, so the body must carry the real host name.
  s.nome_do_computador = nullptr;
  ASSERT_TRUE(parear_com(pareamento_->novo_codigo(), s));
  const auto diario = servico_->diario("POST", "/api/v1/agent/pair/redeem");
  ASSERT_EQ(diario.size(), 1u);
  const auto host = nome_do_host();
  ASSERT_TRUE(host && !host->empty());
  EXPECT_EQ(nlohmann::json::parse(diario[0].corpo).at("nome"), *host);
}

TEST_F(Pareamento, TokenQueNaoSeGuardaNaoIniciaNada) {
  cofre_->desligar();
  // Makes the fallback fail as well: a regular file stands where the store expects a folder, so
  // nothing can be created under it. With the vault switched off, no place is left for the token.
  drive_core::testing::write_file(dir_.path() / "perfil-arquivo", "x");
  auto s = servicos();
  s.armazem = std::make_shared<ArmazemToken>(
      cofre_, plataforma::protecao_com_chave(dir_.path() / "chave"), dir_.path() / "perfil-arquivo");
  auto r = parear_com(pareamento_->novo_codigo(), s);
  ASSERT_FALSE(r);
  // Compares the start of the text, which names the vault's failure first; the file's own error
  // follows and is left open.
  EXPECT_TRUE(r.error().mensagem().starts_with("falha ao salvar token: cofre falso desligado; arquivo: "))
      << r.error().mensagem();
  EXPECT_TRUE(motores().empty());
  EXPECT_EQ(drives(), 0);
}

TEST_F(Pareamento, UsaOsServicosRegistradosNoAplicativo) {
  app_.gerenciar(std::make_shared<ServicosPareamento>(servicos()));
  // The overload without services has to find the registered set. The recorded calls prove it did,
  // since the defaults would not touch these counters.
  auto r = app_.runtime().bloquear_em(parear(app_, pareamento_->novo_codigo()));
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(motores().size(), 1u);
  EXPECT_EQ(drives(), 1);
}

}  // namespace
}  // namespace lexoria::app
