/*
 * Answers questions about processes by reading /proc afresh on each call, so no state is kept
 * between calls and every result is a snapshot. One helper splits a process's stat line into
 * fields; the parent map, the ended check and the start time are all built on it. The tree search
 * works on that parent map, and the kill repeats map and search until a pass finds nobody new.
 * Only then does it send SIGKILL.
 */
#include "base/arvore_processos.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace base {

namespace {

std::string erro_sistema(int numero) { return std::strerror(numero); }

}  // namespace

namespace {

// The fields of /proc/<pid>/stat after the command name, which is
// parenthesised and may itself hold blanks and parentheses.
std::optional<std::vector<std::string>> campos_stat(pid_t pid) {
  std::ifstream arquivo(fmt::format("/proc/{}/stat", pid));
  if (!arquivo) return std::nullopt;
  std::stringstream conteudo;
  conteudo << arquivo.rdbuf();
  const std::string texto = conteudo.str();
  // The last parenthesis is the one that counts: from "12 (a) b) S 1" this leaves "S" and "1", so
  // index 0 is the process state.
  const auto fecha = texto.rfind(')');
  if (fecha == std::string::npos) return std::nullopt;
  std::istringstream resto(texto.substr(fecha + 1));
  std::vector<std::string> campos;
  for (std::string c; resto >> c;) campos.push_back(std::move(c));
  return campos;
}

// Field N of the stat line (numbered from 1, as proc(5) does) sits at
// index N - 3 after the command name.
constexpr std::size_t kCampoPpid = 4 - 3;
constexpr std::size_t kCampoInicio = 22 - 3;

std::multimap<pid_t, pid_t> filhos_por_pai() {
  std::multimap<pid_t, pid_t> filhos;
  DIR* dir = ::opendir("/proc");
  if (!dir) return filhos;
  while (dirent* e = ::readdir(dir)) {
    char* fim = nullptr;
    const long pid = std::strtol(e->d_name, &fim, 10);
    if (pid <= 0 || *fim != '\0') continue;
    const auto campos = campos_stat(static_cast<pid_t>(pid));
    // A process may end between the directory read and this one; it is then left out of the map.
    if (!campos || campos->size() <= kCampoPpid) continue;
    filhos.emplace(static_cast<pid_t>(std::stol((*campos)[kCampoPpid])), static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return filhos;
}

}  // namespace

namespace {

// Collects everything below the roots, using the vector as a stack. The roots start out as seen,
// so they never appear in the result, and a pid is reported once even if the links form a loop.
std::vector<pid_t> descendentes_em(const std::multimap<pid_t, pid_t>& filhos,
                                   const std::set<pid_t>& raizes) {
  std::vector<pid_t> achados;
  std::vector<pid_t> fila(raizes.begin(), raizes.end());
  std::set<pid_t> vistos = raizes;
  while (!fila.empty()) {
    const pid_t atual = fila.back();
    fila.pop_back();
    auto [ini, fim] = filhos.equal_range(atual);
    for (auto it = ini; it != fim; ++it) {
      if (vistos.insert(it->second).second) {
        achados.push_back(it->second);
        fila.push_back(it->second);
      }
    }
  }
  return achados;
}

}  // namespace

std::vector<pid_t> descendentes(pid_t raiz) {
  return descendentes_em(filhos_por_pai(), {raiz});
}

Resultado<std::vector<pid_t>> matar_arvore(pid_t raiz) {
  // kill() takes zero and negative pids as process groups or as every process, so they must not
  // reach it.
  if (raiz <= 0) return falha(fmt::format("pid inválido: {}", raiz));
  if (::kill(raiz, SIGSTOP) != 0) {
    return falha(fmt::format("não consegui parar o processo {}: {}", raiz, erro_sistema(errno)));
  }
  std::set<pid_t> arvore{raiz};
  // Stopped processes cannot fork, so the listing settles; a child forked
  // before its parent stopped is found on the next pass.
  for (bool novos = true; novos;) {
    novos = false;
    // The whole set serves as roots, so children of a member already found are reached even if its
    // own parent link has changed. With root 10 and child 20, the first pass adds 20 and the
    // second finds nothing and ends the loop.
    for (pid_t d : descendentes_em(filhos_por_pai(), arvore)) {
      arvore.insert(d);
      ::kill(d, SIGSTOP);
      novos = true;
    }
  }
  std::vector<pid_t> mortos;
  for (pid_t p : arvore) {
    // SIGKILL also ends stopped processes, so no SIGCONT is needed. Members that can't be
    // signalled are left out of the result.
    if (::kill(p, SIGKILL) == 0) mortos.push_back(p);
  }
  return mortos;
}

bool processo_encerrado(pid_t pid) {
  const auto campos = campos_stat(pid);
  // A stat file that can't be read counts as ended.
  if (!campos || campos->empty()) return true;
  const std::string& estado = campos->front();
  return estado == "Z" || estado == "X";
}

Resultado<std::uint64_t> inicio_processo(pid_t pid) {
  const auto campos = campos_stat(pid);
  if (!campos || campos->size() <= kCampoInicio) {
    return falha(fmt::format("processo {} não encontrado", pid), TipoErro::not_found);
  }
  try {
    return static_cast<std::uint64_t>(std::stoull((*campos)[kCampoInicio]));
  } catch (...) {
    return falha(fmt::format("hora de início ilegível do processo {}", pid));
  }
}

Resultado<int> abrir_pidfd(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    // ESRCH means no such process, which callers can tell from other failures by the error kind.
    return falha(fmt::format("não consegui acompanhar o processo {}: {}", pid, erro_sistema(errno)),
                 errno == ESRCH ? TipoErro::not_found : TipoErro::geral);
  }
  return static_cast<int>(fd);
}

}  // namespace base
