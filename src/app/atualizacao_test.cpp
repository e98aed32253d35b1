/*
 * Runs the updater end to end against a local feed server, with real minisign keys and a small
 * shell script standing for the installed program. The fixture writes version 0.3.8 to disk,
 * publishes a signed package and feed, runs one check, then compares the program's bytes and the
 * folder's contents. Smaller tests cover the download folder, the id format and version
 * comparison. The last group runs the hourly loop on a virtual clock, which replaces both waiting
 * and the time of day, so hours pass without real sleeping.
 */
#include "src/app/atualizacao.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/drive-core/src/testing/temp_files.h"
#include "base/codificacao.h"
#include "base/log.h"
#include "base/processo.h"
#include "base/runtime.h"
#include "base/tempo_virtual.h"
#include "src/app/laco_atualizacao.h"
#include "src/app/minisign.h"
#include "src/plataforma/secret_service_test_support.h"
#include "tests/support/atualizacao_local.h"
#include "tests/support/servico_local.h"

namespace lexoria::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using drive_core::testing::read_file;
using drive_core::testing::write_file;

// The two scripts have the same length, so the tests compare whole contents; a size check would
// not tell them apart.
const std::string ANTIGO = "#!/bin/sh\necho programa 0.3.8\n";
const std::string NOVO = "#!/bin/sh\necho programa 0.3.9\n";

// Keys and signatures made by the minisign tool itself, at test time.
class Atualizacao : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without minisign skips these tests, but CI fails, so the signature checks cannot
    // silently drop out there.
    if (!base::executar({"minisign", "-v"})) {
      if (plataforma::teste::em_ci()) FAIL() << "minisign não instalado";
      GTEST_SKIP() << "minisign não instalado";
    }
    // Key "a" is the one the updater is configured with; "b" is a valid key it does not know. -W
    // creates them without a password, so signing later does not stop for a prompt.
    for (const char* nome : {"a", "b"}) {
      auto gerado = base::executar({"minisign", "-G", "-W", "-p", (dir_.path() / nome).string() + ".pub",
                                    "-s", (dir_.path() / nome).string() + ".key"});
      ASSERT_TRUE(gerado && gerado->sucesso()) << (gerado ? gerado->erros : gerado.error().mensagem());
    }
    auto s = teste::ServicoLocal::iniciar();
    ASSERT_TRUE(s);
    servico_ = std::move(*s);
    feed_ = teste::AtualizacaoLocal::instalar(*servico_);
    programa_ = dir_.path() / "bin" / "lexoria-helper";
    escrever_programa();
  }

  // Removes the whole bin folder first, so leftovers from an earlier case in a loop cannot affect
  // the listing of the next one. The mode is set explicitly to 0755, which the install test
  // expects to find on the new file too.
  void escrever_programa() {
    fs::remove_all(programa_.parent_path());
    write_file(programa_, ANTIGO);
    fs::permissions(programa_, fs::perms(0755));
  }

  std::string chave_configurada(const char* nome = "a") {
    // The setting's form: the Base64 of the whole public-key file.
    return base::base64_codificar(read_file(dir_.path() / (std::string(nome) + ".pub")));
  }

  // The signature file's text for `bytes`.
  std::string assinar(const std::string& bytes, const char* chave, const std::string& comentario,
                      bool legado = false) {
    // Both file names are reused by every call, so the signature text is read back before
    // returning; the next call replaces it.
    const auto pacote = dir_.path() / "assinar.bin";
    write_file(pacote, bytes);
    std::vector<std::string> argv{"minisign", "-S", "-s", (dir_.path() / chave).string() + ".key",
                                  "-m", pacote.string(), "-t", comentario, "-x",
                                  (dir_.path() / "assinar.minisig").string()};
    if (legado) argv.push_back("-l");
    auto feito = base::executar(argv);
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a string.
    EXPECT_TRUE(feito && feito->sucesso()) << (feito ? feito->erros : feito.error().mensagem());
    return read_file(dir_.path() / "assinar.minisig");
  }

  // The valid baseline: 0.3.8 installed and key "a" trusted. Tests change single fields of the
  // returned copy to provoke one failure at a time.
  OpcoesVerificacao opcoes() {
    OpcoesVerificacao o;
    o.url_feed = feed_->url_feed();
    o.chave_publica = chave_configurada();
    o.programa = programa_;
    o.versao_atual = "0.3.8";
    return o;
  }

  // Publishes `bytes` under `versao` with `minisig`.
  void publicar(const std::string& versao, const std::string& bytes, const std::string& minisig) {
    // Nothing here checks that version, bytes and signature agree, which is what lets the refusal
    // cases publish mismatched sets.
    const auto url = feed_->publicar_pacote("lexoria-helper-" + versao, bytes);
    feed_->definir_feed(teste::AtualizacaoLocal::feed(versao, std::string(plataforma_do_pacote()),
                                                      url, minisig));
  }

  base::Resultado<Verificacao> verificar(OpcoesVerificacao o) {
    // Blocks the test thread until the coroutine finishes on the runtime's own threads.
    return app_runtime_.bloquear_em(verificar_e_instalar(std::move(o)));
  }

  // Lists hidden names and folders as well, so an abandoned download folder beside the program
  // would show up and break the single-name comparison.
  std::vector<std::string> arquivos_em_bin() const {
    std::vector<std::string> nomes;
    for (const auto& e : fs::directory_iterator(programa_.parent_path()))
      nomes.push_back(e.path().filename().string());
    return nomes;
  }

  drive_core::testing::TempDir dir_{"atualizacao-test"};
  base::Runtime app_runtime_{2};
  std::unique_ptr<teste::ServicoLocal> servico_;
  std::shared_ptr<teste::AtualizacaoLocal> feed_;
  fs::path programa_;
};

TEST_F(Atualizacao, ChaveConfiguradaTemAFormaDe152Caracteres) {
  // Base64 turns each group of up to three bytes into four characters, so 152 characters are 38
  // groups, a key file of 112 to 114 bytes.
  EXPECT_EQ(chave_configurada().size(), 152u);
  auto chave = ler_chave_minisign(chave_configurada());
  ASSERT_TRUE(chave) << chave.error().mensagem();
  // The bare key line and the file's text are read alike.
  const auto arquivo = read_file(dir_.path() / "a.pub");
  // Everything after the first newline: the comment line is dropped and the key line stays, with
  // its own line ending.
  const auto linha = arquivo.substr(arquivo.find('\n') + 1);
  for (const auto& forma : {arquivo, linha}) {
    auto outra = ler_chave_minisign(forma);
    ASSERT_TRUE(outra);
    EXPECT_EQ(outra->chave, chave->chave);
    EXPECT_EQ(outra->id, chave->id);
  }
  // minisign writes the key id in the comment line of the .pub file, so the displayed id must
  // appear there letter for letter.
  EXPECT_NE(arquivo.find(exibir_id(chave->id)), std::string::npos) << arquivo;
}

TEST_F(Atualizacao, PacoteBemAssinadoSubstituiOProgramaDeUmaVez) {
  // minisign can sign a hash of the file or, with -l, the file itself. Both forms must install,
  // each from a freshly written old program.
  for (bool legado : {false, true}) {
    SCOPED_TRACE(legado ? "Ed (legado)" : "ED (pré-hash)");
    escrever_programa();
    publicar("0.3.9", NOVO, assinar(NOVO, "a", "version:0.3.9 file:lexoria-helper", legado));
    // A reader that opened the old program keeps reading it whole: the new
    // file arrives by rename, never by writing over the old one.
    const int antigo = ::open(programa_.c_str(), O_RDONLY);
    ASSERT_GE(antigo, 0);

    auto r = verificar(opcoes());
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(*r, Verificacao::instalada);
    EXPECT_EQ(read_file(programa_), NOVO);
    struct stat st{};
    ASSERT_EQ(::stat(programa_.c_str(), &st), 0);
    // A rename brings the new file's own mode along, not that of the file it replaces, so the
    // installer has to give the package 0755 itself.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    char buf[64] = {};
    // The descriptor still refers to the old file even though its name now points to the new one.
    // Had the update written in place, this read would return NOVO.
    const auto lidos = ::pread(antigo, buf, sizeof buf, 0);
    ::close(antigo);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(lidos)), ANTIGO);
    // The program is the only entry left, so the temporary download folder is gone after a
    // successful install.
    EXPECT_EQ(arquivos_em_bin(), std::vector<std::string>{"lexoria-helper"});
  }
}

TEST_F(Atualizacao, PacoteRecusadoNaoTocaNoPrograma) {
  // Edits only the trusted comment. The package signature still matches its bytes, so the refusal
  // has to come from the second signature, which covers the comment.
  auto alterar_comentario = [](std::string minisig) {
    const auto i = minisig.find("trusted comment: version:0.3.9");
    minisig.insert(i + std::string_view("trusted comment: version:0.3.9").size(), " editado");
    return minisig;
  };
  struct Caso {
    const char* nome;
    std::string versao;
    std::string pacote;   // what the service serves
    std::string minisig;  // what the feed carries
    std::string erro;     // part of the refusal
  };
  // Each case breaks one link: the bytes, the key, the comment, the version or the signature
  // format. In the relabelled case the signature is genuine, but its comment says version:0.3.7
  // while the feed offers 0.3.9; without that comparison an old signed package could pass as new.
  const Caso casos[] = {
      {"pacote adulterado", "0.3.9", NOVO + "rm -rf ~\n",
       assinar(NOVO, "a", "version:0.3.9"), "a assinatura não confere com o pacote"},
      {"outra chave", "0.3.9", NOVO, assinar(NOVO, "b", "version:0.3.9"), "assinado com a chave"},
      {"comentário confiável alterado", "0.3.9", NOVO,
       alterar_comentario(assinar(NOVO, "a", "version:0.3.9")),
       "o comentário confiável da assinatura foi alterado"},
      {"versão antiga reetiquetada", "0.3.9", ANTIGO + "# 0.3.7\n",
       assinar(ANTIGO + "# 0.3.7\n", "a", "version:0.3.7"), "não traz version:0.3.9"},
      {"assinatura ilegível", "0.3.9", NOVO, "não é minisign", "assinatura minisign malformada"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    escrever_programa();
    publicar(c.versao, c.pacote, c.minisig);
    auto r = verificar(opcoes());
    ASSERT_FALSE(r);
    // The refusal names the offered version first and the cause after it, so both parts are looked
    // up separately.
    EXPECT_NE(r.error().mensagem().find("versão 0.3.9 recusada: "), std::string::npos)
        << r.error().mensagem();
    EXPECT_NE(r.error().mensagem().find(c.erro), std::string::npos) << r.error().mensagem();
    EXPECT_EQ(read_file(programa_), ANTIGO);
    EXPECT_EQ(arquivos_em_bin(), std::vector<std::string>{"lexoria-helper"});
  }

  // Without a configured key nothing can be installed.
  escrever_programa();
  // The package and signature are valid here, so the empty key is the only reason for the refusal.
  publicar("0.3.9", NOVO, assinar(NOVO, "a", "version:0.3.9"));
  auto o = opcoes();
  o.chave_publica.clear();
  auto sem_chave = verificar(o);
  ASSERT_FALSE(sem_chave);
  EXPECT_NE(sem_chave.error().mensagem().find("nenhuma chave de atualização configurada"),
            std::string::npos);
  EXPECT_EQ(read_file(programa_), ANTIGO);
}

TEST_F(Atualizacao, VersaoQueNaoEhMaisNovaNemEhBaixada) {
  // Equal, older by the last number, and older by the middle one: 0.2.99 loses to 0.3.8 because 2
  // is below 3, whatever follows. The signatures are valid, so only the version comparison stops
  // the install.
  for (const char* versao : {"0.3.8", "0.3.7", "0.2.99"}) {
    SCOPED_TRACE(versao);
    publicar(versao, NOVO, assinar(NOVO, "a", std::string("version:") + versao));
    // Clears the request log so that the count below covers this check alone; a second entry would
    // mean the package was fetched.
    servico_->limpar_diario();
    auto r = verificar(opcoes());
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(*r, Verificacao::sem_atualizacao);
    EXPECT_EQ(servico_->diario().size(), 1u);  // the feed only
    EXPECT_EQ(read_file(programa_), ANTIGO);
  }
  feed_->definir_feed(std::nullopt);
  // With no feed published the result is also "no update", not an error. The fallback value is the
  // opposite outcome, so an error would fail the comparison.
  EXPECT_EQ(verificar(opcoes()).value_or(Verificacao::instalada), Verificacao::sem_atualizacao);
}

// Run with umask 0, so the modes seen are the ones asked for.
TEST(DownloadDoPacote, PastaPrivadaComArquivoNovo0600QueNaoSegueLinkNemSobrescreve) {
  // umask belongs to the whole process, so the old value is kept and put back at the end of the
  // test.
  const ::mode_t mascara = ::umask(0);
  drive_core::testing::TempDir dir("download-pacote");
  const fs::path programa = dir.path() / "lexoria-helper";
  // lstat describes a link itself instead of its target. A failed call gives 0, which matches none
  // of the modes expected below.
  auto modo = [](const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // Outlives the inner block, so the path can be checked after the folder object's destructor has
  // removed the folder and the package in it.
  fs::path removida;
  {
    auto pasta = PastaDownload::criar(programa);
    // Two folders for the same program must coexist, so parallel downloads do not share a path.
    auto outra = PastaDownload::criar(programa);
    ASSERT_TRUE(pasta && outra) << (pasta ? outra.error().mensagem() : pasta.error().mensagem());
    EXPECT_NE(pasta->caminho(), outra->caminho());
    // The folder sits beside the program, which keeps both on one filesystem; a rename cannot
    // cross filesystems.
    EXPECT_EQ(pasta->caminho().parent_path(), dir.path());
    EXPECT_EQ(pasta->caminho().filename().string().rfind(".lexoria-helper.atualizacao-", 0), 0u);
    EXPECT_EQ(modo(pasta->caminho()), 0700u);

    const fs::path pacote = pasta->caminho() / "pacote";
    DestinoArquivoNovo destino(pacote);
    ASSERT_TRUE(destino.abrir({}));
    EXPECT_EQ(modo(pacote), 0600u);
    ASSERT_TRUE(destino.escrever(std::span<const char>(NOVO.data(), NOVO.size())));
    ASSERT_TRUE(destino.fechar());
    EXPECT_EQ(read_file(pacote), NOVO);
    removida = pasta->caminho();
  }
  EXPECT_FALSE(fs::exists(removida));

  // Whatever already stands at the name is refused and left as it was.
  const fs::path vitima = dir.path() / "vitima";
  write_file(vitima, ANTIGO);
  // Each case puts something different at the target name before the open. For the broken link, a
  // plain create would follow it and make the file "nada", which is why that name is checked too.
  struct Caso {
    const char* nome;
    std::function<void(const fs::path&)> plantar;
  };
  const Caso casos[] = {
      {"link para outro arquivo", [&](const fs::path& p) { fs::create_symlink(vitima, p); }},
      {"link quebrado", [&](const fs::path& p) { fs::create_symlink(dir.path() / "nada", p); }},
      {"arquivo existente", [&](const fs::path& p) { write_file(p, ANTIGO); }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const fs::path alvo = dir.path() / "pacote";
    // Removes the entry of the previous case. On a symlink this deletes the link and leaves its
    // target, so "vitima" survives the loop.
    fs::remove(alvo);
    c.plantar(alvo);
    DestinoArquivoNovo destino(alvo);
    auto aberto = destino.abrir({});
    ASSERT_FALSE(aberto);
    EXPECT_NE(aberto.error().mensagem().find(alvo.string()), std::string::npos) << aberto.error().mensagem();
    EXPECT_FALSE(fs::exists(dir.path() / "nada"));
    EXPECT_EQ(read_file(vitima), ANTIGO);
  }
  // The last case left a regular file here, and the refused open must not have truncated it.
  EXPECT_EQ(read_file(dir.path() / "pacote"), ANTIGO);
  ::umask(mascara);
}

// The id as minisign writes it in its files (little-endian, no leading
// zeros), so a refusal names the key the way the key file does.
TEST(ExibirId, ComoOMinisignEscreve) {
  using Id = std::array<unsigned char, 8>;
  // The bytes are printed from last to first: B0 5F ... 2E 13 becomes 132E...5FB0. In the next row
  // the last byte is 04, so its leading zero is dropped and 15 digits remain.
  EXPECT_EQ(exibir_id(Id{0xB0, 0x5F, 0x83, 0xD0, 0x96, 0x99, 0x2E, 0x13}), "132E9996D0835FB0");
  EXPECT_EQ(exibir_id(Id{0x2F, 0x66, 0xEE, 0x73, 0x1E, 0xDF, 0x0F, 0x04}), "40FDF1E73EE662F");
  EXPECT_EQ(exibir_id(Id{0x33, 0x51, 0xAC, 0x3D, 0x95, 0xE5, 0xB7, 0x00}), "B7E5953DAC5133");
  EXPECT_EQ(exibir_id(Id{}), "0");
}

TEST(VersaoMaisNova, ComparaNumeroANumero) {
  struct Caso {
    const char* candidata;
    const char* atual;
    std::optional<bool> esperado;  // nullopt: invalid
  };
  const Caso casos[] = {
      {"0.3.9", "0.3.8", true},   {"0.3.10", "0.3.9", true}, {"0.3.8", "0.3.8", false},
      {"0.3.8.1", "0.3.8", true}, {"0.3", "0.3.0", false},   {"1.0.0", "0.99.99", true},
      {"0.3.x", "0.3.8", std::nullopt}, {"", "0.3.8", std::nullopt}, {"0..3", "0.3.8", std::nullopt},
      {"-1.0", "0.3.8", std::nullopt},
  };
  for (const auto& c : casos) {
    auto r = versao_mais_nova(c.candidata, c.atual);
    // The optional keeps three outcomes apart: newer, not newer, and invalid. Comparing plain
    // booleans would merge the last two.
    EXPECT_EQ(r ? std::optional<bool>(*r) : std::nullopt, c.esperado) << c.candidata;
  }
}

// The loop in virtual time, against the same stand-in.
class LacoAtualizacao : public Atualizacao {
 protected:
  OpcoesAtualizacao opcoes_laco() {
    OpcoesAtualizacao o;
    o.verificacao = opcoes();
    // Clock and sleeper are the same object, so the time the loop reads moves together with its
    // waits.
    o.relogio = &tempo_;
    o.dormidor = &tempo_;
    // Treats UTC as local time, so the restart window does not depend on the time zone of the
    // machine running the tests.
    o.hora_local = [](std::chrono::system_clock::time_point t) {
      const std::time_t s = std::chrono::system_clock::to_time_t(t);
      std::tm utc{};
      ::gmtime_r(&s, &utc);
      return utc.tm_hour;
    };
    // Records the virtual time of the restart instead of restarting anything, so a test can check
    // both how often and when it happened.
    o.reiniciar = [this] { reinicios_.push_back(tempo_.decorrido()); };
    return o;
  }
  // Counts requests for the feed path only; package downloads are logged by the same server but
  // not included.
  std::size_t pedidos_do_feed() { return servico_->diario("GET", feed_->caminho_feed()).size(); }

  base::TempoVirtual tempo_;
  boost::asio::io_context io_;
  std::vector<base::Duracao> reinicios_;
};

TEST_F(LacoAtualizacao, SemAtualizacaoConsultaNoInicioEDepoisDeHoraEmHora) {
  boost::asio::co_spawn(io_, laco_de_atualizacao(opcoes_laco()), boost::asio::detached);
  ASSERT_TRUE(tempo_.rodar_ate(io_, [&] { return pedidos_do_feed() == 1; }));
  EXPECT_EQ(tempo_.decorrido(), 0s);
  // Stops one second before the third hour: checks at 0h, 1h and 2h make three. The extra second
  // below reaches 3h and the fourth.
  tempo_.rodar_por(io_, 3h - 1s);
  EXPECT_EQ(pedidos_do_feed(), 3u);
  tempo_.rodar_por(io_, 1s);
  EXPECT_EQ(pedidos_do_feed(), 4u);

  // A download that fails is tried again an hour later, not sooner.
  feed_->definir_feed(teste::AtualizacaoLocal::feed("0.3.9", std::string(plataforma_do_pacote()),
                                                    servico_->url("/atualizacoes/nada"),
                                                    assinar(NOVO, "a", "version:0.3.9")));
  // The clock goes from 3h to 4h, where the loop reads the new feed and fails its first download.
  // The second attempt is due at 5h, so one second before that the count is still 1.
  tempo_.rodar_por(io_, 1h);
  EXPECT_EQ(servico_->diario("GET", "/atualizacoes/nada").size(), 1u);
  tempo_.rodar_por(io_, 1h - 1s);
  EXPECT_EQ(servico_->diario("GET", "/atualizacoes/nada").size(), 1u);
  tempo_.rodar_por(io_, 1s);
  EXPECT_EQ(servico_->diario("GET", "/atualizacoes/nada").size(), 2u);
  EXPECT_EQ(read_file(programa_), ANTIGO);
  EXPECT_TRUE(reinicios_.empty());
}

// Silent on the terminal even when the agent was started from one: its
// events reach the log file only.
TEST_F(LacoAtualizacao, FalhaVaiParaOArquivoDeRegistroENuncaParaOStderr) {
  auto arquivo = base::ArquivoLog::abrir({.pasta = dir_.path() / "estado"});
  ASSERT_TRUE(arquivo) << arquivo.error().mensagem();
  const fs::path terminal = dir_.path() / "stderr.txt";
  const int fd = ::open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Flushes what is already buffered to the real stderr before descriptor 2 is redirected. The
  // duplicate keeps the original open so it can be restored.
  std::fflush(stderr);
  const int original = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  base::iniciar_log_stderr(base::NivelLog::info);
  // A control message from another logger. Finding it in the captured text proves that capturing
  // works, so the absence of updater text means something.
  base::logger("lexoria::app")->warn("outra parte do agente");

  auto o = opcoes_laco();
  // Port 1 on the loopback address is expected to have no listener, so the feed request fails and
  // the loop has something to log.
  o.verificacao.url_feed = "http://127.0.0.1:1/api/v1/agent/latest.json";
  boost::asio::co_spawn(io_, laco_de_atualizacao(std::move(o)), boost::asio::detached);
  const bool registrado = tempo_.rodar_ate(io_, [&] {
    return read_file(arquivo->caminho()).find("[lexoria::app::atualizacao]") != std::string::npos;
  });
  // Buffered output must reach the capture file before the descriptor is switched back. The
  // assertions come after the restore, so their messages go to the real stderr.
  std::fflush(stderr);
  ::dup2(original, STDERR_FILENO);
  ::close(original);

  EXPECT_TRUE(registrado) << read_file(arquivo->caminho());
  EXPECT_NE(read_file(arquivo->caminho()).find("[WARN] [lexoria::app::atualizacao] atualização: feed: "),
            std::string::npos)
      << read_file(arquivo->caminho());
  const auto texto = read_file(terminal);
  EXPECT_NE(texto.find("outra parte do agente"), std::string::npos) << texto;
  // The fragment is short enough to match both the logger name and the accented word in its
  // messages.
  EXPECT_EQ(texto.find("atualiza"), std::string::npos) << texto;
}

TEST_F(LacoAtualizacao, InstaladaReiniciaSoEntreDuasESeisDaManha) {
  publicar("0.3.9", NOVO, assinar(NOVO, "a", "version:0.3.9"));
  // 01:59 local at the start: installed at once, restart only at 02:59.
  tempo_.definir_utc(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1) + 1h + 59min);
  bool terminou = false;
  // A completion handler replaces detached here, because the test also checks that the loop ends
  // once it has asked for the restart.
  boost::asio::co_spawn(io_, laco_de_atualizacao(opcoes_laco()),
                        [&](std::exception_ptr) { terminou = true; });
  ASSERT_TRUE(tempo_.rodar_ate(io_, [&] { return terminou; }, 5h));
  EXPECT_EQ(read_file(programa_), NOVO);
  // 01:59 is hour 1, outside the window. The next look comes an hour later at 02:59, which is
  // inside, so the restart is recorded after exactly one hour.
  EXPECT_EQ(reinicios_, std::vector<base::Duracao>{1h});
  EXPECT_EQ(pedidos_do_feed(), 1u);  // no checks while the restart is pending
}

TEST_F(LacoAtualizacao, ForaDaJanelaNaoReinicia) {
  publicar("0.3.9", NOVO, assinar(NOVO, "a", "version:0.3.9"));
  // 06:00 is hour 6: outside; the next chance is 02:00 the next day.
  tempo_.definir_utc(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1) + 6h);
  boost::asio::co_spawn(io_, laco_de_atualizacao(opcoes_laco()), boost::asio::detached);
  // 06:00 plus 19 hours is 01:00, still outside the window. One more hour gives 02:00, the first
  // hour that allows a restart, hence 20h in total.
  tempo_.rodar_por(io_, 19h);
  EXPECT_TRUE(reinicios_.empty());
  tempo_.rodar_por(io_, 1h);
  EXPECT_EQ(reinicios_, std::vector<base::Duracao>{20h});
}

}  // namespace
}  // namespace lexoria::app
