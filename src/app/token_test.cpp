#include "src/app/token.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/drive-core/src/testing/temp_files.h"
#include "base/servico.h"
#include "src/plataforma/cofre_falso.h"
#include "src/plataforma/secret_service_test_support.h"

namespace lexoria::app {
namespace {

namespace fs = std::filesystem;
using drive_core::testing::read_file;
using drive_core::testing::TempDir;
using drive_core::testing::write_file;

unsigned modo(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

using plataforma::CofreFalso;

enum class TipoCofre { falso, secret_service };

// Every case runs against the fake store and against a real Secret Service
// (GNOME Keyring on a private bus). "Switching the store off" stops the
// keyring daemon, so the real layer meets a bus without a Secret Service.
class Token : public ::testing::TestWithParam<TipoCofre> {
 protected:
  void SetUp() override {
    if (GetParam() == TipoCofre::secret_service) {
      EXIGIR_CHAVEIRO();
      cofre_ = plataforma::cofre_do_sistema();
      ASSERT_TRUE(cofre_->apagar(base::ID_APLICATIVO, "device_token"));
    } else {
      falso_ = std::make_shared<CofreFalso>();
      cofre_ = falso_;
    }
    perfil_ = dir_.path() / "home";
    fs::create_directories(perfil_);
    protecao_ = plataforma::protecao_com_chave(dir_.path() / "dados" / "chave");
  }
  void TearDown() override {
    if (chaveiro_trancado_) {
      ASSERT_TRUE((*plataforma::teste::chaveiro_compartilhado())->destrancar());
    } else if (chaveiro_parado_) {
      ASSERT_TRUE((*plataforma::teste::chaveiro_compartilhado())->iniciar_chaveiro());
    }
  }

  ArmazemToken armazem(std::optional<fs::path> perfil) const {
    return ArmazemToken(cofre_, protecao_, std::move(perfil));
  }
  ArmazemToken armazem() const { return armazem(perfil_); }
  fs::path arquivo() const { return perfil_ / ".lexoria-helper" / "device_token"; }

  void desligar_cofre() {
    if (falso_) {
      falso_->desligar();
    } else {
      (*plataforma::teste::chaveiro_compartilhado())->parar_chaveiro();
      chaveiro_parado_ = true;
    }
  }

  void religar_cofre() {
    if (falso_) {
      falso_->desligar(false);
    } else {
      ASSERT_TRUE((*plataforma::teste::chaveiro_compartilhado())->iniciar_chaveiro());
      chaveiro_parado_ = false;
    }
  }

  void trancar_cofre() {
    if (falso_) {
      falso_->trancar();
    } else {
      ASSERT_TRUE((*plataforma::teste::chaveiro_compartilhado())->trancar());
      chaveiro_trancado_ = true;
    }
  }
  void destrancar_cofre() {
    if (falso_) {
      falso_->trancar(false);
    } else {
      ASSERT_TRUE((*plataforma::teste::chaveiro_compartilhado())->destrancar());
      chaveiro_trancado_ = false;
    }
  }

  TempDir dir_{"token-test"};
  fs::path perfil_;
  std::shared_ptr<plataforma::CofreCredenciais> cofre_;
  std::shared_ptr<CofreFalso> falso_;
  std::shared_ptr<plataforma::ProtecaoDados> protecao_;
  bool chaveiro_parado_ = false;
  bool chaveiro_trancado_ = false;
};

TEST_P(Token, OCofrePrevaleceSobreOArquivo) {
  write_file(arquivo(), "token-do-arquivo");
  ASSERT_TRUE(cofre_->gravar(base::ID_APLICATIVO, "device_token", " token do cofre "));
  // As stored: not trimmed.
  EXPECT_EQ(armazem().carregar(), " token do cofre ");
}

TEST_P(Token, SemCofreOArquivoDecide) {
  desligar_cofre();
  auto outra_chave = plataforma::protecao_com_chave(dir_.path() / "outra-maquina");
  struct Caso {
    const char* nome;
    std::optional<std::string> conteudo;  // nullopt: no file
    std::optional<std::string> esperado;
  };
  const Caso casos[] = {
      {"texto puro com brancos", std::string("  \t tok-123 \r\n"), "tok-123"},
      {"brancos Unicode", std::string("\u00a0tok\u3000\n"), "tok"},
      {"só brancos", std::string(" \n\t "), std::nullopt},
      {"vazio", std::string(), std::nullopt},
      {"UTF-8 inválido", std::string("tok\xc3"), std::nullopt},
      {"protegido aqui", *protecao_->proteger(" tok-protegido\n"), "tok-protegido"},
      {"protegido em outra máquina", *outra_chave->proteger("tok-alheio"), std::nullopt},
      {"sem arquivo", std::nullopt, std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove(arquivo());
    if (c.conteudo) write_file(arquivo(), *c.conteudo);
    EXPECT_EQ(armazem().carregar(), c.esperado);
  }
}

// A token replaced by a later pairing never comes back: not when the store
// fails, and not when the service revokes the token that replaced it.
TEST_P(Token, TokenSubstituidoNaoVolta) {
  desligar_cofre();
  ASSERT_TRUE(armazem().salvar("token-a"));  // into the file
  religar_cofre();
  ASSERT_TRUE(armazem().salvar("token-b"));
  EXPECT_FALSE(fs::exists(arquivo()));
  EXPECT_EQ(armazem().carregar(), "token-b");
  armazem().esquecer_se_for("token-b");
  EXPECT_FALSE(armazem().ler().pareado());

  // A file an older build left beside the store's entry goes with it.
  ASSERT_TRUE(cofre_->gravar(base::ID_APLICATIVO, "device_token", "token-d"));
  write_file(arquivo(), "token-c");
  armazem().esquecer_se_for("token-d");
  EXPECT_FALSE(fs::exists(arquivo()));
  EXPECT_FALSE(armazem().ler().pareado());
}

// A keyring still locked at login holds the token without giving it: the
// computer is paired, and an older fallback file must not stand in for it.
TEST_P(Token, EntradaTrancadaEhPareadoSemTokenEOArquivoNaoEntra) {
  ASSERT_TRUE(armazem().salvar("token-do-cofre"));
  write_file(arquivo(), "token-velho");
  trancar_cofre();
  const auto trancada = armazem().ler();
  EXPECT_TRUE(trancada.trancado);
  EXPECT_EQ(trancada.token, std::nullopt);
  EXPECT_TRUE(trancada.pareado());
  destrancar_cofre();
  const auto aberta = armazem().ler();
  EXPECT_FALSE(aberta.trancado);
  EXPECT_EQ(aberta.token, "token-do-cofre");
}

// The window polls the paired state every 2 s: the remembered reading
// answers without a round trip to the store, and follows our own saves.
TEST_P(Token, LembradoNaoPerguntaAoCofreESegueOQueSalvamos) {
  const auto a = armazem();
  ASSERT_TRUE(a.salvar("token-a"));
  desligar_cofre();
  EXPECT_EQ(a.lembrado().token, "token-a");
  ASSERT_TRUE(a.salvar("token-b"));  // now into the file
  EXPECT_EQ(a.lembrado().token, "token-b");
  a.esquecer_se_for("token-b");
  EXPECT_FALSE(a.lembrado().pareado());
}

TEST_P(Token, SalvarSemCofreGravaArquivoProtegidoSoParaOUsuario) {
  desligar_cofre();
  ASSERT_FALSE(fs::exists(perfil_ / ".lexoria-helper"));
  auto salvo = armazem().salvar("token-no-arquivo");
  ASSERT_TRUE(salvo) << salvo.error().mensagem();
  EXPECT_EQ(modo(perfil_ / ".lexoria-helper"), 0700u);
  EXPECT_EQ(modo(arquivo()), 0600u);
  EXPECT_EQ(read_file(arquivo()).find("token-no-arquivo"), std::string::npos);
  EXPECT_EQ(armazem().carregar(), "token-no-arquivo");

  // Saving again replaces the whole file.
  ASSERT_TRUE(armazem().salvar("t2"));
  EXPECT_EQ(armazem().carregar(), "t2");
}

TEST_P(Token, SalvarFalhaSoQuandoCofreEArquivoFalham) {
  desligar_cofre();
  write_file(dir_.path() / "perfil-arquivo", "não é uma pasta");
  auto salvo = armazem(dir_.path() / "perfil-arquivo").salvar("tok");
  ASSERT_FALSE(salvo);
  const std::string& m = salvo.error().mensagem();
  EXPECT_TRUE(m.starts_with("falha ao salvar token: ")) << m;
  const auto arquivo_em = m.find("; arquivo: ");
  ASSERT_NE(arquivo_em, std::string::npos) << m;
  // Both descriptions, the store's first; never the token.
  EXPECT_GT(arquivo_em, std::string_view("falha ao salvar token: ").size()) << m;
  EXPECT_NE(m.find("perfil-arquivo", arquivo_em), std::string::npos) << m;
  EXPECT_EQ(m.find("tok\""), std::string::npos) << m;
}

TEST_P(Token, EsquecerApagaSoOTokenRevogado) {
  ASSERT_TRUE(armazem().salvar("token-a"));
  armazem().esquecer_se_for("token-b");
  EXPECT_EQ(armazem().carregar(), "token-a");
  armazem().esquecer_se_for("token-a");
  EXPECT_EQ(armazem().carregar(), std::nullopt);

  desligar_cofre();
  ASSERT_TRUE(armazem().salvar("token-c"));
  armazem().esquecer_se_for("token-a");
  EXPECT_EQ(armazem().carregar(), "token-c");
  armazem().esquecer_se_for("token-c");
  EXPECT_FALSE(fs::exists(arquivo()));
}

INSTANTIATE_TEST_SUITE_P(Cofres, Token,
                         ::testing::Values(TipoCofre::falso, TipoCofre::secret_service),
                         [](const auto& info) {
                           return info.param == TipoCofre::falso ? "Falso" : "SecretService";
                         });

TEST(TokenCaminho, PerfilDesconhecidoUsaAPastaDeTrabalho) {
  ArmazemToken armazem(std::make_shared<CofreFalso>(),
                       plataforma::protecao_com_chave("/nao/existe/chave"), std::nullopt);
  EXPECT_EQ(armazem.caminho_arquivo(), fs::path(".lexoria-helper") / "device_token");
  ArmazemToken com_perfil(std::make_shared<CofreFalso>(),
                          plataforma::protecao_com_chave("/nao/existe/chave"), "/home/ana");
  EXPECT_EQ(com_perfil.caminho_arquivo(), fs::path("/home/ana/.lexoria-helper/device_token"));
}

}  // namespace
}  // namespace lexoria::app
