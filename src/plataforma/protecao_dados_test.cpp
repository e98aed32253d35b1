/*
 * Checks the key-file protection on real files in temporary folders: a round trip across two
 * instances, the modes of the key and its folder, and the refusal of foreign, altered or cut data.
 * Each test has its own folder, so no key carries over between them.
 */
#include "src/plataforma/protecao_dados.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/drive-core/src/testing/temp_files.h"

namespace lexoria::plataforma {
namespace {

namespace fs = std::filesystem;

unsigned modo(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission and special bits. If stat fails, the
  // zeroed struct yields 0 and the caller's comparison fails as well.
  return st.st_mode & 07777;
}

TEST(ProtecaoDados, GuardaAChaveSoParaOUsuarioEDevolveOOriginal) {
  drive_core::testing::TempDir dir;
  // Both `dados` and `app` are missing at first, so the parents are created too; only `app`, which
  // holds the key, is checked for 0700.
  const auto chave = dir.path() / "dados" / "app" / "chave";
  auto protecao = protecao_com_chave(chave);

  auto protegido = protecao->proteger("token secreto");
  ASSERT_TRUE(protegido) << protegido.error().mensagem();
  EXPECT_EQ(protegido->find("token secreto"), std::string::npos);
  EXPECT_EQ(modo(chave), 0600u);
  EXPECT_EQ(modo(chave.parent_path()), 0700u);

  // Another instance on the same key file (the next run) reads it back.
  auto aberto = protecao_com_chave(chave)->desproteger(*protegido);
  ASSERT_TRUE(aberto) << aberto.error().mensagem();
  EXPECT_EQ(*aberto, std::optional<std::string>("token secreto"));
}

TEST(ProtecaoDados, TextoSemMarcaNaoEhProtegido) {
  drive_core::testing::TempDir dir;
  auto protecao = protecao_com_chave(dir.path() / "chave");
  auto aberto = protecao->desproteger("  token em texto puro\n");
  ASSERT_TRUE(aberto);
  EXPECT_FALSE(aberto->has_value());
  // Reading never makes a key.
  EXPECT_FALSE(fs::exists(dir.path() / "chave"));
}

TEST(ProtecaoDados, DadosDeOutraChaveOuDanificadosNaoAbrem) {
  drive_core::testing::TempDir dir;
  auto nossa = protecao_com_chave(dir.path() / "nossa");
  auto outra = protecao_com_chave(dir.path() / "outra");
  auto deles = outra->proteger("token de outro computador");
  ASSERT_TRUE(deles);
  // Otherwise the failures below could come from a missing key rather than from the data.
  ASSERT_TRUE(nossa->proteger("x"));  // our key exists too

  std::string adulterado = *nossa->proteger("token");
  // The last byte belongs to the ciphertext, and one flipped bit is enough to break the tag.
  adulterado.back() ^= 1;

  // The 20-byte cut keeps the 5-byte mark and 15 bytes of nonce, so it fails the length check
  // before any decryption.
  for (const std::string& dados : {*deles, adulterado, deles->substr(0, 20)}) {
    auto aberto = nossa->desproteger(dados);
    EXPECT_FALSE(aberto) << "abriu: " << (aberto && *aberto ? **aberto : "");
  }
  // Without any key, protected data cannot open either, and no key appears.
  auto sem_chave = protecao_com_chave(dir.path() / "nenhuma");
  EXPECT_FALSE(sem_chave->desproteger(*deles));
  EXPECT_FALSE(fs::exists(dir.path() / "nenhuma"));
}

}  // namespace
}  // namespace lexoria::plataforma
