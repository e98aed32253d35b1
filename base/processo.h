#pragma once
// Child processes, started from an argument vector without a shell: the
// program is looked up on PATH when it has no "/", each argument reaches the
// child exactly as given, and standard input is /dev/null. The child gets
// standard input and outputs and the descriptors named in
// `OpcoesProcesso::descritores`, nothing else of ours, whatever flags our
// descriptors carry; it starts with default signal dispositions and an
// empty signal mask.
//
// `executar` runs a command to its end and captures both outputs in full
// (read concurrently, so a child that fills one pipe never blocks).
// `ProcessoFilho::iniciar` starts a long-lived child (the browser) and hands
// back its pid and readable pipes.
//
// Blocking calls: run them on the blocking pool (`run_blocking`).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/erro.h"

namespace base {

struct OpcoesProcesso {
  std::optional<std::filesystem::path> diretorio;  // working folder; inherited when empty
  // Variables set (or replaced) in the child's environment, on top of ours.
  std::vector<std::pair<std::string, std::string>> ambiente;
  // For `executar`: the whole process tree is killed when the command runs
  // longer, and the result is an error of kind `tempo_esgotado`.
  std::optional<std::chrono::milliseconds> limite;
  // Descriptors handed to the child: {ours, its number in the child}, for
  // example {fd, 3}. Numbers 0 to 2 are taken by the standard streams.
  std::vector<std::pair<int, int>> descritores;
  // Sent to the child when the thread that started it ends, which for the
  // blocking pool's threads means when this process ends, however it ends.
  // A child started while we are already ending gets it at once.
  std::optional<int> sinal_ao_fim_do_pai;
};

struct EstadoSaida {
  std::optional<int> codigo;  // exit code, when the child exited
  std::optional<int> sinal;   // the signal that ended it, otherwise

  bool sucesso() const { return codigo && *codigo == 0; }
  // "código 3" / "sinal 9", for messages.
  std::string descricao() const;
};

struct SaidaProcesso {
  EstadoSaida estado;
  std::string saida;  // standard output, raw bytes
  std::string erros;  // standard error, raw bytes

  bool sucesso() const { return estado.sucesso(); }
};

// Runs `argv` (argv[0] is the program) to its end. Fails when it cannot be
// started (no such program, ...) or when `limite` expires; a non-zero exit
// is not a failure here (see `SaidaProcesso::sucesso`).
Resultado<SaidaProcesso> executar(const std::vector<std::string>& argv,
                                  const OpcoesProcesso& opcoes = {});

// What becomes of each output of a long-lived child.
enum class DestinoSaida { descartar, tubo };

// A started child. Not copyable; destroying it closes the pipes but neither
// kills nor waits for the child (the browser registry may outlive this
// object and kill the process by pid later).
class ProcessoFilho {
 public:
  static Resultado<ProcessoFilho> iniciar(const std::vector<std::string>& argv,
                                          DestinoSaida saida, DestinoSaida erros,
                                          const OpcoesProcesso& opcoes = {});

  ProcessoFilho(ProcessoFilho&& outro) noexcept;
  ProcessoFilho& operator=(ProcessoFilho&& outro) noexcept;
  ~ProcessoFilho();

  pid_t pid() const { return pid_; }
  // Read ends of the pipes, or -1 when that output was discarded or
  // released.
  int fd_saida() const { return fd_saida_; }
  int fd_erros() const { return fd_erros_; }

  // Reads the next line of standard error (without its "\n" or "\r\n").
  // nullopt at end of file; an error of kind `tempo_esgotado` when no whole
  // line came within `limite`.
  Resultado<std::optional<std::string>> ler_linha_erros(std::chrono::milliseconds limite);

  // Hands both pipes to a background thread that reads and discards them to
  // their end, so a chatty child never blocks on a full pipe once its
  // output is no longer wanted.
  void drenar_em_segundo_plano();

  // Waits for the child to end (blocking) and reaps it.
  Resultado<EstadoSaida> esperar();
  // The exit state when the child has ended, without blocking.
  Resultado<std::optional<EstadoSaida>> verificar();
  // Sends `sinal` to the child alone.
  Resultado<void> sinalizar(int sinal);

 private:
  ProcessoFilho() = default;
  void fechar();

  pid_t pid_ = -1;
  int fd_saida_ = -1;
  int fd_erros_ = -1;
  std::string pendente_erros_;  // bytes read past the last returned line
  std::optional<EstadoSaida> estado_;
};

}  // namespace base
