// The Drive mounted through the kernel with davfs2 (FUSE): a file is read,
// written and listed through ordinary file calls. Skipped where the machine
// cannot mount (no /dev/fuse, no davfs2, not root).

#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/webdav_clientes/servidor_webdav.h"

namespace drive_core::clientes {
namespace {

namespace fs = std::filesystem;
using ::testing::IsSupersetOf;

std::string ler(const fs::path& caminho) {
  std::ifstream in(caminho, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> nomes(const fs::path& pasta) {
  std::vector<std::string> lista;
  std::error_code ec;
  for (const auto& entrada : fs::directory_iterator(pasta, ec))
    lista.push_back(entrada.path().filename().string());
  return lista;
}

TEST(Davfs2, ReadsWritesAndListsThroughTheKernel) {
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
  if (!fs::exists("/sbin/mount.davfs") && !fs::exists("/usr/sbin/mount.davfs"))
    GTEST_SKIP() << "davfs2 is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";

  PastaTemporaria pasta;
  auto servidor = ServidorWebdav::iniciar(pasta.caminho() / "drive", /*com_exemplos=*/true);
  ASSERT_TRUE(servidor) << servidor.error().mensagem();
  std::string url = (*servidor)->url() + "/";

  fs::path ponto = pasta.caminho() / "mnt";
  fs::path cache = pasta.caminho() / "cache";
  fs::create_directories(ponto);
  fs::create_directories(cache);
  // The davfs2 daemon drops to its own user and must reach and write its
  // cache.
  fs::permissions(pasta.caminho(), fs::perms::owner_all | fs::perms::group_exec |
                                       fs::perms::others_exec);
  fs::permissions(cache, fs::perms::all);
  fs::path segredos = pasta.caminho() / "secrets";
  std::ofstream(segredos) << url << " anon anon\n";
  fs::permissions(segredos, fs::perms::owner_read | fs::perms::owner_write);
  fs::path conf = pasta.caminho() / "davfs2.conf";
  // buf_size 64: davfs2 1.6's default buffer is too small for the FUSE
  // directory reads of recent kernels.
  std::ofstream(conf) << "secrets " << segredos.string() << "\ncache_dir " << cache.string()
                      << "\nask_auth 0\nuse_locks 1\nbuf_size 64\n";

  base::OpcoesProcesso opcoes;
  opcoes.limite = std::chrono::seconds(60);
  auto montado = base::executar({"mount", "-t", "davfs", url, ponto.string(), "-o",
                                 "conf=" + conf.string()},
                                opcoes);
  ASSERT_TRUE(montado) << montado.error().mensagem();
  if (!montado->sucesso() && montado->erros.find("fuse") != std::string::npos)
    GTEST_SKIP() << "this kernel does not let davfs2 mount: " << montado->erros;
  ASSERT_TRUE(montado->sucesso()) << montado->erros;

  EXPECT_THAT(nomes(ponto), IsSupersetOf({"Documentos", "Modelos"}));
  EXPECT_EQ(ler(ponto / "Documentos" / "Leia-me.txt"), "Arquivos do escritório.\n");
  std::ofstream(ponto / "Documentos" / "Relatório & 100%.txt") << "escrito pelo kernel\n";
  EXPECT_THAT(nomes(ponto / "Documentos"),
              IsSupersetOf({"Leia-me.txt", "Processos", "Relatório & 100%.txt"}));

  auto desmontado = base::executar({"umount", ponto.string()}, opcoes);
  ASSERT_TRUE(desmontado && desmontado->sucesso()) << (desmontado ? desmontado->erros : "");

  // What the kernel wrote reached the server.
  auto lido = base::executar({"curl", "-sf", url + "Documentos/Relat%C3%B3rio%20%26%20100%25.txt"},
                             opcoes);
  ASSERT_TRUE(lido);
  EXPECT_EQ(lido->saida, "escrito pelo kernel\n");
}

}  // namespace
}  // namespace drive_core::clientes
