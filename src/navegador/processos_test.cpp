// The process registry, the listing match and the orphan clean-up.
#include "src/navegador/processos.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/arvore_processos.h"
#include "base/processo.h"

namespace lexoria {
namespace {

// Checks the process code in layers, from plain text matching up to real processes. The first
// tests feed hand-written listings to the matcher. The fixture tests then install PlataformaFalsa
// as the global platform, script its listings and start times, and read back which kills it
// carried out or refused. The Windows tests swap the command runner for a lambda, so no PowerShell
// is needed. The last ones start shells and sleeps on Linux and check which of them survive.
TEST(CasarLinhaProcesso, LinhasDaListagem) {
  const std::string perfil = "c:\\perfis\\tjsp";
  struct Caso {
    std::string linha;
    std::optional<std::uint32_t> pid;
  };
  // Blanks or a plus sign round the id are accepted, a minus sign is not. 4294967295 is the
  // largest id that fits 32 bits, so 4294967296 must be refused and not wrap to 0.
  const std::vector<Caso> casos = {
      {"42\tchrome.exe\tchrome.exe --user-data-dir=c:\\perfis\\tjsp --x", 42},
      {" 42 \tchrome.exe\t\"--user-data-dir=c:\\perfis\\tjsp\"", 42},
      {"+42\t CHROME.EXE \t--user-data-dir=c:\\perfis\\tjsp", 42},
      // The switch must end where the path ends.
      {"42\tchrome.exe\t--user-data-dir=c:\\perfis\\tjsp2 --x", std::nullopt},
      {"42\tchrome.exe\t--user-data-dir=c:\\perfis\\tjsp\\sub", std::nullopt},
      // A later occurrence still counts.
      {"42\tchrome.exe\t--user-data-dir=c:\\perfis\\tjspx --user-data-dir=c:\\perfis\\tjsp", 42},
      // No-break space after the path is Unicode White_Space.
      {"42\tchrome.exe\t--user-data-dir=c:\\perfis\\tjsp\u00a0--x", 42},
      // The command line may hold tabs of its own.
      {"42\tchrome.exe\ta\tb --user-data-dir=c:\\perfis\\tjsp", 42},
      {"42\tchrome\t--user-data-dir=c:\\perfis\\tjsp", std::nullopt},
      {"42\tmsedge.exe\t--user-data-dir=c:\\perfis\\tjsp", std::nullopt},
      {"42\tchrome.exe", std::nullopt},
      {"-42\tchrome.exe\t--user-data-dir=c:\\perfis\\tjsp", std::nullopt},
      {"4294967296\tchrome.exe\t--user-data-dir=c:\\perfis\\tjsp", std::nullopt},
      {"4294967295\tchrome.exe\t--user-data-dir=c:\\perfis\\tjsp", 4294967295u},
      {"\tchrome.exe\t--user-data-dir=c:\\perfis\\tjsp", std::nullopt},
      {"+\tchrome.exe\t--user-data-dir=c:\\perfis\\tjsp", std::nullopt},
      {"42", std::nullopt},
  };
  // The third argument is left at its default, so the line is compared in lower case; the profile
  // is already written that way.
  for (const auto& c : casos) EXPECT_EQ(casar_linha_processo(c.linha, perfil), c.pid) << c.linha;
}

// Row 1 ends in CRLF and quotes the switch, row 2 differs in case, row 3 has a longer folder name,
// and row 4 has no line break at its end. All but row 3 must match.
TEST(PidsDoPerfil, CaixaMistaQuebrasDeLinhaEForaDoAscii) {
  const std::string listagem =
      "1\tchrome.exe\t\"--user-data-dir=c:\\perfis\\tjsp\"\r\n"
      "2\tchrome.exe\t--user-data-dir=C:\\Perfis\\TJSP --type=renderer\n"
      "3\tchrome.exe\t--user-data-dir=c:\\perfis\\tjsp2\n"
      "4\tchrome.exe\t--user-data-dir=c:\\perfis\\tjsp";
  EXPECT_EQ(pids_do_perfil("C:\\Perfis\\TJSP", listagem), (std::vector<std::uint32_t>{1, 2, 4}));

  // Lower-casing has to cover letters beyond ASCII: "SÃO" and "são" are the same folder here.
  EXPECT_EQ(pids_do_perfil("/perfis/SÃO", "9\tchrome.exe\t--user-data-dir=/perfis/são\n"),
            std::vector<std::uint32_t>{9});
  // A listing that lost the bytes of the name (U+FFFD in their place) does
  // not match.
  EXPECT_TRUE(pids_do_perfil("/perfis/são", "9\tchrome.exe\t--user-data-dir=/perfis/s\uFFFDo\n").empty());
}

// A platform that serves scripted listings and records kills.
class PlataformaFalsa : public PlataformaProcessos {
 public:
  std::deque<std::optional<std::string>> listagens;
  // Once the queue is empty this last listing is served again and again, so one scripted entry can
  // stand for a process that never dies.
  std::optional<std::string> ultima;
  int chamadas_listagem = 0;
  // Kills carried out: only of a process still of the identity given, as
  // the real platforms do.
  std::vector<std::pair<std::uint32_t, IdentidadeProcesso>> mortes;
  // Kills refused because the id was gone or had another start time.
  std::vector<std::pair<std::uint32_t, IdentidadeProcesso>> poupados;
  // Start time by process id; an id absent from the map is a process that has already ended.
  std::map<std::uint32_t, std::uint64_t> inicios;
  // An id taken over by another process right after its identity was read.
  std::map<std::uint32_t, std::uint64_t> reusar_apos_leitura;
  bool diferencia_caixa = true;

  std::optional<std::string> listar_processos() override {
    ++chamadas_listagem;
    if (!listagens.empty()) {
      ultima = listagens.front();
      listagens.pop_front();
    }
    return ultima;
  }
  void matar_arvore(std::uint32_t pid, IdentidadeProcesso identidade) override {
    auto atual = inicios.find(pid);
    // A kill without an identity is recorded even for an id that has no start time.
    if (identidade && (atual == inicios.end() || atual->second != *identidade)) {
      poupados.emplace_back(pid, identidade);
      return;
    }
    mortes.emplace_back(pid, identidade);
  }
  IdentidadeProcesso identidade(std::uint32_t pid) override {
    auto it = inicios.find(pid);
    if (it == inicios.end()) return std::nullopt;
    // The value is copied before the map is changed, so the caller gets the old identity while the
    // later kill meets the new one.
    const std::uint64_t lida = it->second;
    if (auto r = reusar_apos_leitura.find(pid); r != reusar_apos_leitura.end()) it->second = r->second;
    return lida;
  }
  // Returns at once, so the repeated listings of the orphan check cost no test time.
  void esperar_ms(int) override {}
  bool caminhos_diferenciam_caixa() const override { return diferencia_caixa; }
};

class ComPlataformaFalsa : public ::testing::Test {
 protected:
  void SetUp() override {
    falsa = std::make_shared<PlataformaFalsa>();
    definir_plataforma_processos(falsa);
    // The registry is global and outlives a test, so ids left by an earlier one are removed here.
    // pids_registrados returns a copy, which lets the loop change the registry as it goes.
    for (auto pid : pids_registrados()) esquecer_pid(pid);
  }
  // Puts the real platform back so that later tests don't talk to this fake.
  void TearDown() override { definir_plataforma_processos(nullptr); }
  std::shared_ptr<PlataformaFalsa> falsa;
};

TEST_F(ComPlataformaFalsa, RegistroGuardaRepetidosEMataUmaVezSo) {
  // 9 is left out on purpose: it is registered below without a readable identity.
  falsa->inicios = {{7, 700}, {8, 800}};
  registrar_pid(7);
  registrar_pid(8);
  registrar_pid(7);
  EXPECT_EQ(pids_registrados(), (std::vector<std::uint32_t>{7, 8, 7}));
  // One call removes both entries of 7.
  esquecer_pid(7);
  EXPECT_EQ(pids_registrados(), std::vector<std::uint32_t>{8});
  registrar_pid(9);

  // The second call must find an empty registry; otherwise 8 and 9 would be killed twice and the
  // count below would be 4.
  matar_chromes_registrados();
  matar_chromes_registrados();
  // Each kill carries the identity read at registration.
  ASSERT_EQ(falsa->mortes.size(), 2u);
  EXPECT_EQ(falsa->mortes[0], std::make_pair(8u, IdentidadeProcesso(800)));
  // 9 had no start time when it was registered, so its kill goes out with an empty identity.
  EXPECT_EQ(falsa->mortes[1], std::make_pair(9u, IdentidadeProcesso()));
  EXPECT_TRUE(pids_registrados().empty());
}

// The holders stay in each listing: one listing finds them and ten more check whether they have
// gone, which makes 11. Each process is killed once, not once per check, and the result is false
// because the folder is still held.
TEST_F(ComPlataformaFalsa, OrfaoQueNaoMorreParaEmOnzeListagens) {
  const std::string segura = "5\tchrome.exe\t--user-data-dir=/p/tjsp\n6\tchrome.exe\t--user-data-dir=/p/tjsp\n";
  falsa->listagens = {segura};
  falsa->inicios = {{5, 500}, {6, 600}};
  // Registered so that the last check can show that the clean-up also forgets the ids it kills.
  registrar_pid(6);
  EXPECT_FALSE(derrubar_chrome_orfao("/p/tjsp"));
  EXPECT_EQ(falsa->chamadas_listagem, 11);
  ASSERT_EQ(falsa->mortes.size(), 2u);
  EXPECT_EQ(falsa->mortes[0].first, 5u);
  EXPECT_EQ(falsa->mortes[1].first, 6u);
  EXPECT_TRUE(pids_registrados().empty());
}

TEST_F(ComPlataformaFalsa, OrfaoResultados) {
  const std::string segura = "5\tchrome.exe\t--user-data-dir=/p/tjsp\n";
  const std::string livre = "5\tbash\t\n";
  struct Caso {
    const char* nome;
    std::deque<std::optional<std::string>> listagens;
    bool esperado;
    // The expected number of listings, counting the first one that looks for holders.
    int listagens_feitas;
    std::size_t mortes;
  };
  // A listing that fails at the start means nothing was done, hence false; one that fails after
  // the kill counts as success. In "morre na terceira" the first listing finds the process, the
  // next two still show it and the fourth is free: 4 listings, 1 kill.
  const std::vector<Caso> casos = {
      {"listagem falha", {std::nullopt}, false, 1, 0},
      {"ninguém segura", {livre}, false, 1, 0},
      {"morre na hora", {segura, livre}, true, 2, 1},
      {"morre na terceira", {segura, segura, segura, livre}, true, 4, 1},
      {"listagem falha depois da morte", {segura, std::nullopt}, true, 2, 1},
  };
  for (const auto& c : casos) {
    // Builds a new fake for each row, so the counters and the kill list start from zero.
    SetUp();
    falsa->listagens = c.listagens;
    falsa->inicios = {{5, 500}};
    EXPECT_EQ(derrubar_chrome_orfao("/p/tjsp"), c.esperado) << c.nome;
    EXPECT_EQ(falsa->chamadas_listagem, c.listagens_feitas) << c.nome;
    EXPECT_EQ(falsa->mortes.size(), c.mortes) << c.nome;
  }
}

TEST_F(ComPlataformaFalsa, OrfaoPelaIdentidadeEPeloCaminhoExato) {
  const std::string listagem =
      "5\tchrome.exe\t--user-data-dir=/p/TJSP\n"
      "6\tchrome.exe\t--user-data-dir=/p/tjsp\n"
      "7\tchrome.exe\t--user-data-dir=/p/TJSP --type=renderer\n"
      "8\tchrome.exe\t--user-data-dir=/p/TJSP\n";
  // The second listing no longer shows a holder, so the check ends after one round.
  falsa->listagens = {listagem, "1\tbash\t\n"};
  falsa->inicios = {{5, 500}, {6, 600}, {7, 700}};  // 8 ended before it could be read
  falsa->reusar_apos_leitura = {{7, 701}};          // 7 is somebody else by the kill
  // The clean-up reports the orphans on stderr; capturing it keeps the test output readable.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(derrubar_chrome_orfao("/p/TJSP"));
  testing::internal::GetCapturedStderr();
  // Another court's folder that differs only in case is another folder here.
  EXPECT_EQ(falsa->mortes, (std::vector<std::pair<std::uint32_t, IdentidadeProcesso>>{{5, 500}}));
  // 7 held start time 700 when it was read but 701 at the kill, so it is refused. 8 appears in
  // neither list, because without an identity no kill was even tried.
  EXPECT_EQ(falsa->poupados, (std::vector<std::pair<std::uint32_t, IdentidadeProcesso>>{{7, 700}}));

  // Where the file system ignores case, so does the match.
  SetUp();
  // Now 6 matches too. The new fake has no id takeover, so 7 is killed as well, and 8 is still
  // skipped for want of a start time: three kills.
  falsa->diferencia_caixa = false;
  falsa->listagens = {listagem, "1\tbash\t\n"};
  falsa->inicios = {{5, 500}, {6, 600}, {7, 700}};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(derrubar_chrome_orfao("/p/TJSP"));
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(falsa->mortes.size(), 3u);
  EXPECT_EQ(falsa->mortes[1], std::make_pair(6u, IdentidadeProcesso(600)));
  // An empty runner is enough, since this answer runs no command.
  EXPECT_FALSE(criar_plataforma_windows({})->caminhos_diferenciam_caixa());
  EXPECT_TRUE(criar_plataforma_linux()->caminhos_diferenciam_caixa());
}

TEST(PlataformaWindows, LinhasDeComandoExatas) {
  EXPECT_EQ(comando_listar_processos_windows(),
            (std::vector<std::string>{
                "powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                "Get-CimInstance Win32_Process | ForEach-Object { [string]$_.ProcessId + [char]9 + "
                "[string]$_.Name + [char]9 + [string]$_.CommandLine }"}));
  EXPECT_EQ(comando_taskkill(4321), (std::vector<std::string>{"taskkill", "/PID", "4321", "/T", "/F"}));
}

TEST(PlataformaWindows, ListagemFalhasEIdentidadeAntesDoTaskkill) {
  std::vector<std::vector<std::string>> rodados;
  // The lambda holds these variables by reference, so assigning them between calls scripts the
  // next answer.
  std::optional<SaidaComando> proxima;
  std::string erro_proximo;
  auto plataforma = criar_plataforma_windows(
      [&](const std::vector<std::string>& argv, std::string& erro) -> std::optional<SaidaComando> {
        rodados.push_back(argv);
        erro = erro_proximo;
        // argv[4] is the script text, after the program and its three switches. Identity queries
        // get a fixed start time with a line break that must be trimmed; other commands get the
        // scripted answer.
        if (argv[0] == "powershell.exe" && argv[4].starts_with("(Get-Process")) {
          return SaidaComando{0, "133000000000000000\r\n", ""};
        }
        return proxima;
      });

  // Three outcomes in turn: the program doesn't start, it ends with status 1, and it succeeds with
  // a byte that isn't valid UTF-8. The first two return none and print one line each, with the
  // error text trimmed in the second.
  proxima = std::nullopt;
  erro_proximo = "arquivo não encontrado";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(plataforma->listar_processos());
  proxima = SaidaComando{1, "", "  acesso negado\r\n"};
  EXPECT_FALSE(plataforma->listar_processos());
  proxima = SaidaComando{0, "1\tchrome.exe\t\xff\n", ""};
  EXPECT_EQ(plataforma->listar_processos(), "1\tchrome.exe\t\uFFFD\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "não consegui rodar o powershell para listar os processos: arquivo não encontrado\n"
            "não consegui listar os processos: acesso negado\n");

  rodados.clear();
  plataforma->matar_arvore(77, 999);  // another process holds id 77 now
  // The identity query ran and returned a value other than 999, so no taskkill followed.
  ASSERT_EQ(rodados.size(), 1u);
  EXPECT_EQ(rodados[0], comando_inicio_processo_windows(77));
  plataforma->matar_arvore(77, 133000000000000000u);
  plataforma->matar_arvore(78, std::nullopt);
  // One query from the refused kill, a query and a taskkill for 77, and a lone taskkill for 78,
  // which came without an identity: 1 + 2 + 1 = 4.
  ASSERT_EQ(rodados.size(), 4u);
  EXPECT_EQ(rodados[2], comando_taskkill(77));
  EXPECT_EQ(rodados[3], comando_taskkill(78));
}

// Starts `argv` as a child of this test; its executable must already exist.
pid_t iniciar(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> ptrs;
    for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null pointer after the last argument. If it fails, the child leaves with
    // _exit, so it never runs on into the rest of the tests.
    ptrs.push_back(nullptr);
    ::execv(ptrs[0], ptrs.data());
    ::_exit(127);
  }
  return pid;
}

// Alive and not a zombie (a killed grandchild waits for init to reap it).
bool rodando(pid_t pid) { return !base::processo_encerrado(pid); }

bool vivo(pid_t pid) {
  int status;
  // Reaps the child if it has ended. Without this a zombie would still answer signal 0 and pass
  // for alive. It works for direct children only, which is why the grandchild is checked with
  // rodando.
  if (::waitpid(pid, &status, WNOHANG) == pid) return false;
  return ::kill(pid, 0) == 0;
}

// Counts the listings the real platform makes.
class Contadora : public PlataformaProcessos {
 public:
  std::unique_ptr<PlataformaProcessos> real = criar_plataforma_linux();
  int listagens = 0;
  std::optional<std::string> listar_processos() override {
    ++listagens;
    return real->listar_processos();
  }
  // Forwards to the Linux platform. interromper isn't overridden, so it stays the base's empty one
  // and this call does the killing.
  void matar_arvore(std::uint32_t pid, IdentidadeProcesso id) override { real->matar_arvore(pid, id); }
  IdentidadeProcesso identidade(std::uint32_t pid) override { return real->identidade(pid); }
  void esperar_ms(int ms) override { real->esperar_ms(ms); }
};

TEST(OrfaoReal, DerrubaQuemSeguraOPerfilEPoupaOOutro) {
  // A shell renamed "chromium" lists as chrome.exe; its "$0" carries the
  // profile switch, and its sleeping child makes it a tree.
  auto pasta = std::filesystem::temp_directory_path() /
               ("lexoria-orfao-" + std::to_string(::getpid()));
  std::filesystem::create_directories(pasta);
  // The file name decides the match: the Linux listing reports an executable called "chromium" as
  // chrome.exe.
  const auto exe = pasta / "chromium";
  std::filesystem::copy_file("/bin/sh", exe, std::filesystem::copy_options::overwrite_existing);
  const std::string perfil = (pasta / "perfis" / "TJSP").string();
  // Starts with the whole target path, so a plain substring search would wrongly take it for the
  // target.
  const std::string outro = (pasta / "perfis" / "TJSP2").string();
  const std::string outra_caixa = (pasta / "perfis" / "tjsp").string();
  // The target is started the way an earlier version started Chrome, with a
  // DevTools port: a browser left by it is found all the same.
  pid_t alvo = iniciar({exe.string(), "-c", "sleep 300; true", "--user-data-dir=" + perfil,
                        "--remote-debugging-port=0", "about:blank"});
  // The "; true" after the sleep keeps the shell from replacing itself with sleep, so it stays the
  // parent and keeps its own command line.
  pid_t isca = iniciar({exe.string(), "-c", "sleep 300; true", "--user-data-dir=" + outro});
  pid_t isca_caixa = iniciar({exe.string(), "-c", "sleep 300; true", "--user-data-dir=" + outra_caixa});
  // Gives the forked children time to become shells and start their sleeps before the tree is
  // read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Read before the kill: once the shell is dead, its child can't be found through it any more.
  auto filhos = base::descendentes(alvo);
  ASSERT_EQ(filhos.size(), 1u);

  auto contadora = std::make_shared<Contadora>();
  definir_plataforma_processos(contadora);
  testing::internal::CaptureStderr();
  const bool derrubou = derrubar_chrome_orfao(perfil);
  const std::string saida = testing::internal::GetCapturedStderr();
  // Restored before the checks, so a failing one can't leave the counter installed.
  definir_plataforma_processos(nullptr);

  EXPECT_TRUE(derrubou);
  EXPECT_LE(contadora->listagens, 11);
  // The message names a single id: the sleep isn't listed as a browser and the decoys don't match.
  EXPECT_EQ(saida, "Chrome órfão (PID " + std::to_string(alvo) + ") segurando " + perfil +
                       "; derrubando para reabrir\n");
  EXPECT_FALSE(vivo(alvo));
  EXPECT_FALSE(rodando(filhos[0])) << "the child of the orphan survived";
  EXPECT_TRUE(vivo(isca));
  EXPECT_TRUE(vivo(isca_caixa)) << "another folder differing only in case";

  // Children first: once the shell is gone they are no longer its
  // descendants, and a stray sleep would hold the test runner's pipe.
  for (pid_t p : {isca, isca_caixa}) {
    for (auto f : base::descendentes(p)) ::kill(f, SIGKILL);
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  std::filesystem::remove_all(pasta);
}

TEST(MatarArvoreReal, PoupaQuemReusouOPid) {
  pid_t pid = iniciar({"/bin/sleep", "300"});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto plataforma = criar_plataforma_linux();
  auto identidade = plataforma->identidade(pid);
  ASSERT_TRUE(identidade);
  // The start time is off by one, so the process counts as a stranger and must survive.
  plataforma->matar_arvore(pid, *identidade + 1);  // as if the id were reused
  EXPECT_TRUE(vivo(pid));
  plataforma->matar_arvore(pid, identidade);
  ::waitpid(pid, nullptr, 0);
  // waitpid has already reaped the child, so signal 0 finds no process with this id.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace lexoria
