/*
 * Starts real shell commands and checks how their output, exit state and lifetime come back to the
 * caller. Short commands go through `executar`; long-lived children are started with `iniciar`,
 * read line by line, and reaped with `esperar`. Time bounds sit below the length of the children's
 * sleeps, so a call that waited for a sleep to finish would fail. The process-tree test polls,
 * because processes appear and vanish asynchronously.
 */
#include "base/processo.h"
#include "base/arvore_processos.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// A zombie still answers kill(0); its state tells it apart.
bool vivo(pid_t pid) { return !processo_encerrado(pid); }

// printf repeats its format for each remaining argument, so the "|" after every item shows where
// one argument ends and the next starts.
TEST(Executar, ArgumentsReachTheChildUnchangedWithoutAShell) {
  // Shell syntax inside an argument must stay text.
  auto r = executar({"printf", "%s|", "a b", "$(echo x)", "'q'", ";", "*"});
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  EXPECT_TRUE(r->sucesso());
  EXPECT_EQ(r->saida, "a b|$(echo x)|'q'|;|*|");
}

// The second pipeline runs in the foreground and `wait` covers the first, so both are complete
// before `exit 3`. 1 << 20 is the same 1048576 bytes that head copies.
TEST(Executar, CapturesBothOutputsConcurrentlyWithExitStatusAndClosedStdin) {
  // 1 MiB on each output at once: a reader that drained them one after the
  // other would dead-lock on a full pipe.
  auto r = executar({"sh", "-c",
                     "head -c 1048576 /dev/zero | tr '\\0' o & head -c 1048576 /dev/zero | tr "
                     "'\\0' e >&2; wait; cat; exit 3"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->estado.codigo, 3);
  EXPECT_FALSE(r->sucesso());
  EXPECT_EQ(r->saida, std::string(1 << 20, 'o'));  // cat read an empty stdin
  EXPECT_EQ(r->erros, std::string(1 << 20, 'e'));

  // `$$` is the shell's own pid, so it dies by signal: the call still gives a result, with `sinal`
  // set instead of an exit code.
  auto morto = executar({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(morto.has_value());
  EXPECT_EQ(morto->estado.sinal, SIGKILL);
  EXPECT_EQ(morto->estado.descricao(), "sinal 9");
}

TEST(Executar, OptionsAndFailures) {
  OpcoesProcesso opcoes;
  opcoes.diretorio = "/tmp";
  opcoes.ambiente = {{"LEXORIA_TESTE", "valor com espaço"}};
  auto r = executar({"sh", "-c", "pwd; echo \"$LEXORIA_TESTE\""}, opcoes);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->saida, "/tmp\nvalor com espaço\n");

  auto ausente = executar({"programa-que-nao-existe-lexoria"});
  ASSERT_FALSE(ausente.has_value());
  EXPECT_NE(ausente.error().mensagem().find("programa-que-nao-existe-lexoria"), std::string::npos);
  EXPECT_FALSE(executar({}).has_value());

  // The limit kills the whole tree, grandchildren included.
  OpcoesProcesso curto;
  curto.limite = 200ms;
  const auto antes = std::chrono::steady_clock::now();
  auto lento = executar({"sh", "-c", "sleep 30 & echo $!; wait"}, curto);
  ASSERT_FALSE(lento.has_value());
  EXPECT_TRUE(lento.error().e(TipoErro::tempo_esgotado));
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 10s);
}

// The sleep inherits both pipes, so end of file comes only after 5 s. Returning within 3 s means
// the call ends with the child itself and does not wait for the last holder of the pipes.
TEST(Executar, ABackgroundGrandchildHoldingThePipesDoesNotHangTheCall) {
  const auto antes = std::chrono::steady_clock::now();
  auto r = executar({"sh", "-c", "echo feito; sleep 5 & exit 0"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->sucesso());
  EXPECT_EQ(r->saida, "feito\n");
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 3s);
}

TEST(ProcessoFilho, ReadsStderrLinesWhileTheChildKeepsRunning) {
  auto filho = ProcessoFilho::iniciar(
      {"sh", "-c", "printf 'ruído\\r\\nDevTools listening on ws://x\\n' >&2; sleep 30"},
      DestinoSaida::descartar, DestinoSaida::tubo);
  ASSERT_TRUE(filho.has_value());
  EXPECT_EQ(filho->fd_saida(), -1);
  EXPECT_EQ(filho->ler_linha_erros(5s).value(), "ruído");
  // One printf writes both lines, so bytes read past the first must be kept for this second call.
  EXPECT_EQ(filho->ler_linha_erros(5s).value(), "DevTools listening on ws://x");
  auto nada = filho->ler_linha_erros(50ms);
  ASSERT_FALSE(nada.has_value());
  EXPECT_TRUE(nada.error().e(TipoErro::tempo_esgotado));
  EXPECT_FALSE(filho->verificar().value().has_value());

  ASSERT_TRUE(filho->sinalizar(SIGTERM).has_value());
  EXPECT_EQ(filho->esperar().value().sinal, SIGTERM);
}

TEST(ProcessoFilho, LastLineWithoutNewlineThenEndOfFile) {
  auto filho = ProcessoFilho::iniciar({"sh", "-c", "printf 'a\\nb' >&2"}, DestinoSaida::descartar,
                                      DestinoSaida::tubo);
  ASSERT_TRUE(filho.has_value());
  EXPECT_EQ(filho->ler_linha_erros(5s).value(), "a");
  // No newline follows "b": end of file completes the line, and only the next call reports the end
  // with nullopt.
  EXPECT_EQ(filho->ler_linha_erros(5s).value(), "b");
  EXPECT_EQ(filho->ler_linha_erros(5s).value(), std::nullopt);
  EXPECT_TRUE(filho->esperar().value().sucesso());
}

TEST(ProcessoFilho, OnlyTheStandardStreamsAndTheNamedDescriptorsReachTheChild) {
  // A descriptor of ours without close-on-exec (as Asio opens its sockets)
  // must not leak; the one we hand over arrives under its new number.
  int solto[2], entregue[2];
  ASSERT_EQ(::pipe(solto), 0);
  ASSERT_EQ(::pipe2(entregue, O_CLOEXEC), 0);
  OpcoesProcesso opcoes;
  // Number 4 leaves 3 free in the child, so ls opens the directory it lists as 3. A leaked end of
  // `solto` would add another line to the five expected.
  opcoes.descritores = {{entregue[1], 4}};
  auto r = executar({"sh", "-c", "echo ola >&4; ls /proc/self/fd"}, opcoes);
  ::close(entregue[1]);
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  // ls's own listing descriptor shows as the one number above ours.
  EXPECT_EQ(r->saida, "0\n1\n2\n3\n4\n") << "ls holds 3 while it lists";
  char lido[8] = {};
  EXPECT_EQ(::read(entregue[0], lido, sizeof lido), 4);
  EXPECT_STREQ(lido, "ola\n");
  for (int fd : {solto[0], solto[1], entregue[0]}) ::close(fd);

  auto ausente = executar({"/caminho/que/nao/existe"});
  ASSERT_FALSE(ausente.has_value());
  EXPECT_NE(ausente.error().mensagem().find("No such file"), std::string::npos)
      << ausente.error().mensagem();
}

TEST(ProcessoFilho, TheChildGetsItsSignalWhenTheStartingThreadEnds) {
  OpcoesProcesso opcoes;
  opcoes.sinal_ao_fim_do_pai = SIGKILL;
  std::optional<ProcessoFilho> filho;
  // The child's starting thread ends right after the launch, which is what triggers the signal.
  // ASSERT_TRUE inside the lambda leaves just the lambda, so `filho` is checked again outside.
  std::thread([&] {
    auto f = ProcessoFilho::iniciar({"sleep", "60"}, DestinoSaida::descartar,
                                    DestinoSaida::descartar, opcoes);
    ASSERT_TRUE(f.has_value());
    filho.emplace(std::move(*f));
  }).join();
  ASSERT_TRUE(filho.has_value());
  EXPECT_EQ(filho->esperar().value().sinal, SIGKILL);
}

TEST(MatarArvore, KillsEveryDescendantAndStartTimeIdentifiesTheProcess) {
  // sh -> sh -> sleep, plus a direct sleep child.
  auto filho = ProcessoFilho::iniciar({"sh", "-c", "sh -c 'sleep 60 & wait' & sleep 60 & wait"},
                                      DestinoSaida::descartar, DestinoSaida::descartar);
  ASSERT_TRUE(filho.has_value());
  std::vector<pid_t> arvore;
  // The shells need time to fork: up to 200 tries of 10 ms, about 2 s, for the inner sh and the
  // two sleeps to show up.
  for (int i = 0; i < 200 && arvore.size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
    arvore = descendentes(filho->pid());
  }
  ASSERT_EQ(arvore.size(), 3u);

  const auto inicio = inicio_processo(filho->pid());
  ASSERT_TRUE(inicio.has_value());
  EXPECT_EQ(inicio_processo(filho->pid()).value(), *inicio);
  EXPECT_NE(inicio_processo(arvore[0]).value_or(0), 0u);

  // The three descendants plus the root sh make 4.
  EXPECT_EQ(matar_arvore(filho->pid()).value().size(), 4u);
  EXPECT_EQ(filho->esperar().value().sinal, SIGKILL);
  // `esperar` reaps only the root; the descendants are not our direct children, so their end has
  // to be polled for.
  for (int i = 0; i < 200; ++i) {
    bool algum = false;
    for (pid_t p : arvore) algum = algum || vivo(p);
    if (!algum) break;
    std::this_thread::sleep_for(10ms);
  }
  for (pid_t p : arvore) EXPECT_FALSE(vivo(p)) << p;

  // The root was reaped above, so its pid no longer names a process; before `esperar` it would
  // still exist as a zombie.
  EXPECT_FALSE(matar_arvore(filho->pid()).has_value());
  EXPECT_TRUE(inicio_processo(filho->pid()).error().e(TipoErro::not_found));
}

}  // namespace
}  // namespace base
