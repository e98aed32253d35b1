// rclone, a WebDAV client with its own path encoding, round-trips names that
// need escaping in URLs and in XML: blanks, "&", "%", "#" and accents.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/webdav_clientes/servidor_webdav.h"

namespace drive_core::clientes {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// Runs the rclone program against a drive-webdav child process and compares what comes back with
// what was sent. SetUp starts the server inside the test's temporary folder, rclone() launches one
// process per command and checks how it ended, and listar() splits a recursive listing into lines.
// The steps of the test share state through the server's Drive and the local folders, so the copy,
// move and purge depend on their order.
class Rclone : public ::testing::Test {
 protected:
  void SetUp() override {
    auto iniciado = ServidorWebdav::iniciar(pasta.caminho() / "drive");
    ASSERT_TRUE(iniciado) << iniciado.error().mensagem();
    servidor = std::move(*iniciado);
    // Leaves an empty configuration file for RCLONE_CONFIG to point to, so remotes configured on
    // the machine play no part.
    std::ofstream(pasta.caminho() / "rclone.conf");
  }

  // Runs rclone with an on-the-fly WebDAV remote named ":webdav:".
  base::SaidaProcesso rclone(std::vector<std::string> argumentos) {
    // One attempt at both levels: a request that goes wrong must fail the command, not pass on a
    // second try.
    std::vector<std::string> argv = {"rclone", "--webdav-url", servidor->url(), "--retries",
                                     "1", "--low-level-retries", "1"};
    argv.insert(argv.end(), argumentos.begin(), argumentos.end());
    base::OpcoesProcesso opcoes;
    opcoes.ambiente = {{"RCLONE_CONFIG", (pasta.caminho() / "rclone.conf").string()}};
    opcoes.limite = std::chrono::seconds(60);
    auto saida = base::executar(argv, opcoes);
    EXPECT_TRUE(saida) << saida.error().mensagem();
    EXPECT_TRUE(saida && saida->sucesso()) << fmt::format("{}", fmt::join(argumentos, " "))
                                           << "\n" << (saida ? saida->erros : "");
    // A failure is recorded above without ending the test, and the caller gets empty output.
    return saida ? *saida : base::SaidaProcesso{};
  }

  std::vector<std::string> listar(const std::string& remoto) {
    std::vector<std::string> nomes;
    std::istringstream linhas(rclone({"lsf", "-R", remoto}).saida);
    for (std::string linha; std::getline(linhas, linha);) nomes.push_back(linha);
    return nomes;
  }

  static void escrever(const fs::path& caminho, std::string_view conteudo) {
    fs::create_directories(caminho.parent_path());
    std::ofstream(caminho, std::ios::binary) << conteudo;
  }
  static std::string ler(const fs::path& caminho) {
    std::ifstream in(caminho, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed in reverse order: the server is stopped and waited for before its folder
  // is removed, so keep pasta declared first.
  PastaTemporaria pasta;
  std::unique_ptr<ServidorWebdav> servidor;
};

TEST_F(Rclone, RoundTripsNamesThatNeedEscaping) {
  if (!servidor) GTEST_SKIP();
  fs::path origem = pasta.caminho() / "origem";
  escrever(origem / "Relatório final & anexos 100%.txt", "um\n");
  escrever(origem / "Pasta com espaço" / "ação #1 <b>.txt", "dois\n");
  escrever(origem / "vazio.txt", "");

  rclone({"copy", origem.string(), ":webdav:Envio"});
  EXPECT_THAT(listar(":webdav:Envio"),
              UnorderedElementsAre("Pasta com espaço/", "Relatório final & anexos 100%.txt",
                                   "Pasta com espaço/ação #1 <b>.txt", "vazio.txt"));

  fs::path volta = pasta.caminho() / "volta";
  rclone({"copy", ":webdav:Envio", volta.string()});
  EXPECT_EQ(ler(volta / "Relatório final & anexos 100%.txt"), "um\n");
  EXPECT_EQ(ler(volta / "Pasta com espaço" / "ação #1 <b>.txt"), "dois\n");
  // ler() also returns an empty string for a missing file, so the empty file is checked by its
  // existence.
  EXPECT_TRUE(fs::exists(volta / "vazio.txt"));

  rclone({"moveto", ":webdav:Envio/Relatório final & anexos 100%.txt",
          ":webdav:Envio/Pasta com espaço/Renomeado & 50%.txt"});
  EXPECT_THAT(listar(":webdav:Envio"),
              UnorderedElementsAre("Pasta com espaço/", "Pasta com espaço/Renomeado & 50%.txt",
                                   "Pasta com espaço/ação #1 <b>.txt", "vazio.txt"));
  EXPECT_EQ(rclone({"cat", ":webdav:Envio/Pasta com espaço/Renomeado & 50%.txt"}).saida, "um\n");

  rclone({"purge", ":webdav:Envio"});
  // The server starts without the sample folders, so Envio was the root's one entry.
  EXPECT_TRUE(listar(":webdav:").empty());
}

}  // namespace
}  // namespace drive_core::clientes
