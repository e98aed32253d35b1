/*
 * Exercises the logging module through its public calls: loggers looked up by target, in-memory
 * capture, the text of a stderr line, and a size-rotated log file with private permissions. The
 * file tests share a fixture that makes a temporary folder and sets the umask to 0; they log
 * through ordinary loggers and read the result back from disk. A capture or an open log file works
 * for as long as its object lives, so the scopes in these tests are part of what is checked.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Log, OneLoggerPerTargetAndCaptureSeesEveryLevel) {
  auto sync = logger("drive_core::sync");
  EXPECT_EQ(sync, logger("drive_core::sync"));
  EXPECT_NE(sync, logger("drive_core::webdav::server"));

  // The logger in `sync` was obtained before this capture began, so the test also shows that
  // loggers already handed out feed a later capture.
  CapturaLog captura;
  sync->error("falhou {}", 1);
  sync->warn("aviso");
  logger("drive_core::webdav::server")->info("ouvindo em {}", "127.0.0.1:1234");
  sync->debug("detalhe");

  // The vectors are compared in order, which fixes the sequence of arrival as well as target,
  // level and formatted text. The debug event is expected too, with no level configured first.
  EXPECT_EQ(captura.eventos(),
            (std::vector<EventoLog>{{"drive_core::sync", NivelLog::erro, "falhou 1"},
                                    {"drive_core::sync", NivelLog::aviso, "aviso"},
                                    {"drive_core::webdav::server", NivelLog::info,
                                     "ouvindo em 127.0.0.1:1234"},
                                    {"drive_core::sync", NivelLog::depuracao, "detalhe"}}));
  EXPECT_EQ(captura.eventos("drive_core::webdav::server").size(), 1u);
  EXPECT_TRUE(captura.contem("127.0.0.1"));
}

TEST(Log, CaptureEndsWithItsScopeAndIsThreadSafe) {
  auto alvo = logger("lexoria::teste");
  {
    CapturaLog captura;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // `t` is captured by value because the loop changes it while earlier threads run. The rest
      // can be captured by reference since the joins come before the block ends.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) alvo->info("t{} e{}", t, i);
      });
    }
    for (auto& t : threads) t.join();
    // Four threads times 250 events; one lost or doubled under contention would change the 1000.
    EXPECT_EQ(captura.eventos().size(), 1000u);
  }
  CapturaLog depois;
  alvo->info("só este");
  // Exactly one event: nothing of the first capture's 1000 carries over into a new one.
  EXPECT_EQ(depois.eventos().size(), 1u);
}

TEST(Log, StderrLineIsOneLinePerEvent) {
  // Pins the time zone so that the expected text does not depend on the machine; tzset makes the C
  // library read TZ again.
  setenv("TZ", "UTC0", 1);
  tzset();
  const auto quando = std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) + std::chrono::hours(10) +
                      std::chrono::minutes(11) + std::chrono::seconds(12) +
                      std::chrono::milliseconds(345);
  // The CR and LF inside the message come out as two-character escapes, leaving the final newline
  // as the one real line break.
  EXPECT_EQ(linha_de_log({"drive_core::vfs::mount", NivelLog::aviso, "linha 1\r\nlinha 2"}, quando),
            "[2025-03-04 10:11:12.345] [WARN] [drive_core::vfs::mount] linha 1\\r\\nlinha 2\n");
  unsetenv("TZ");
  tzset();
}

namespace fs = std::filesystem;

// Owns a uniquely named folder and removes it with its contents on destruction. If creation fails
// the path stays empty, which the fixture checks and the destructor skips.
class PastaTemporaria {
 public:
  PastaTemporaria() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and `modelo` holds the
    // real name afterwards.
    std::string modelo = (fs::temp_directory_path() / "log-test.XXXXXX").string();
    if (::mkdtemp(modelo.data())) caminho_ = modelo;
  }
  ~PastaTemporaria() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!caminho_.empty()) fs::remove_all(caminho_, ec);
  }
  const fs::path& caminho() const { return caminho_; }

 private:
  fs::path caminho_;
};

// Gives the raw bytes of the file, or an empty string when it cannot be opened.
std::string ler(const fs::path& arquivo) {
  std::ifstream in(arquivo, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. A failed call gives 0,
// which matches none of the modes expected here.
unsigned modo(const fs::path& caminho) {
  struct stat st{};
  if (::lstat(caminho.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs with umask 0, so the modes seen are the ones the code asked for.
class ArquivoLogTeste : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pasta_.caminho().empty());
    mascara_ = ::umask(0);
  }
  // Also runs when SetUp stops at its assertion; `mascara_` then still holds its initial 022.
  void TearDown() override { ::umask(mascara_); }

  PastaTemporaria pasta_;
  ::mode_t mascara_ = 022;
};

TEST_F(ArquivoLogTeste, PrivadoNumaPastaPrivadaGiraPorTamanhoESoEnquantoVive) {
  const fs::path estado = pasta_.caminho() / "state";
  const fs::path pasta = estado / "lexoria-helper";
  // Neither `estado` nor `pasta` exists yet, so opening the log has to create both levels, each
  // with mode 0700.
  auto arquivo = ArquivoLog::abrir({.pasta = pasta, .tamanho_maximo = 400, .arquivos_antigos = 2});
  ASSERT_TRUE(arquivo) << arquivo.error().mensagem();
  EXPECT_EQ(arquivo->caminho(), pasta / "lexoria-helper.log");
  EXPECT_EQ(modo(estado), 0700u);
  EXPECT_EQ(modo(pasta), 0700u);
  EXPECT_EQ(modo(arquivo->caminho()), 0600u);

  logger("drive_core::sync")->info("sincronizado em {} ms", 12);
  logger("lexoria::teste")->debug("detalhe que o arquivo não guarda");
  logger("lexoria::teste")->warn("linha 1\nlinha 2");
  // Written through: readable at once, before any flush or exit.
  const auto texto = ler(arquivo->caminho());
  EXPECT_NE(texto.find("] [INFO] [drive_core::sync] sincronizado em 12 ms\n"), std::string::npos) << texto;
  EXPECT_NE(texto.find("] [WARN] [lexoria::teste] linha 1\\nlinha 2\n"), std::string::npos) << texto;
  EXPECT_EQ(texto.find("detalhe"), std::string::npos) << texto;

  // Even without a timestamp these lines take over 50 bytes, so 40 of them pass 2000 bytes, while
  // three files of 400 keep at most 1200. The oldest must therefore be dropped.
  for (int i = 0; i < 40; ++i) logger("lexoria::teste")->info("evento {} de uma série longa", i);
  const std::vector<fs::path> esperados{pasta / "lexoria-helper.log", pasta / "lexoria-helper.1.log",
                                        pasta / "lexoria-helper.2.log"};
  for (const auto& f : esperados) {
    SCOPED_TRACE(f.string());
    EXPECT_TRUE(fs::is_regular_file(f));
    EXPECT_EQ(modo(f), 0600u);
    EXPECT_LE(fs::file_size(f), 400u);
  }
  EXPECT_FALSE(fs::exists(pasta / "lexoria-helper.3.log"));
  // The newest event sits in the file without a number; the numbered ones hold older text.
  EXPECT_NE(ler(esperados[0]).find("evento 39 de uma série longa"), std::string::npos);

  // Taken before the log is closed. Moving the log into a block-scoped variable destroys it at
  // that brace, although `arquivo` itself lives on until the test returns.
  const auto antes = ler(esperados[0]);
  { auto fim = std::move(*arquivo); }
  logger("lexoria::teste")->warn("depois de fechado");
  EXPECT_EQ(ler(esperados[0]), antes);
}

TEST_F(ArquivoLogTeste, ArquivoAnteriorFicaPrivadoEUmLinkNaoEhSeguido) {
  const fs::path pasta = pasta_.caminho() / "lexoria-helper";
  fs::create_directory(pasta);
  // Set explicitly, because under umask 0 the new folder would otherwise be 0777. Opening the log
  // must tighten it to 0700.
  fs::permissions(pasta, fs::perms(0755));
  {
    std::ofstream(pasta / "lexoria-helper.log") << "linha de ontem\n";
    fs::permissions(pasta / "lexoria-helper.log", fs::perms(0644));
    auto arquivo = ArquivoLog::abrir({.pasta = pasta});
    ASSERT_TRUE(arquivo) << arquivo.error().mensagem();
    logger("lexoria::teste")->info("linha de hoje");
    EXPECT_EQ(modo(pasta), 0700u);
    EXPECT_EQ(modo(arquivo->caminho()), 0600u);
    const auto texto = ler(arquivo->caminho());
    // rfind from position 0 is a starts-with test: yesterday's line must survive, so the file is
    // appended to and not truncated.
    EXPECT_EQ(texto.rfind("linha de ontem\n", 0), 0u) << texto;
    EXPECT_NE(texto.find("linha de hoje"), std::string::npos) << texto;
  }

  const fs::path alvo = pasta_.caminho() / "alvo";
  std::ofstream(alvo) << "intocado";
  // The regular file has to go first, since create_symlink throws when the name is taken.
  fs::remove(pasta / "lexoria-helper.log");
  fs::create_symlink(alvo, pasta / "lexoria-helper.log");
  auto recusado = ArquivoLog::abrir({.pasta = pasta});
  ASSERT_FALSE(recusado);
  EXPECT_NE(recusado.error().mensagem().find("lexoria-helper.log"), std::string::npos);
  logger("lexoria::teste")->info("não vai a lugar nenhum");
  EXPECT_EQ(ler(alvo), "intocado");
}

TEST_F(ArquivoLogTeste, AlvoForaDoStderrVaiSoParaOArquivo) {
  auto arquivo = ArquivoLog::abrir({.pasta = pasta_.caminho() / "lexoria-helper"});
  ASSERT_TRUE(arquivo) << arquivo.error().mensagem();
  const fs::path saida = pasta_.caminho() / "stderr.txt";
  const int fd = ::open(saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Empties the stdio buffer before descriptor 2 is swapped, so earlier text does not land in the
  // file under test; the flush before the swap back does the reverse.
  std::fflush(stderr);
  const int original = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  iniciar_log_stderr(NivelLog::info);
  fora_do_stderr("lexoria::teste::calado");
  logger("lexoria::teste::calado")->warn("só no arquivo");
  logger("lexoria::teste")->warn("nos dois");
  std::fflush(stderr);
  ::dup2(original, STDERR_FILENO);
  ::close(original);

  const auto terminal = ler(saida);
  EXPECT_NE(terminal.find("[WARN] [lexoria::teste] nos dois"), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find("só no arquivo"), std::string::npos) << terminal;
  const auto texto = ler(arquivo->caminho());
  EXPECT_NE(texto.find("[WARN] [lexoria::teste::calado] só no arquivo"), std::string::npos) << texto;
  EXPECT_NE(texto.find("nos dois"), std::string::npos) << texto;
}

}  // namespace
}  // namespace base
