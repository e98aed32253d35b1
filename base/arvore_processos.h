#pragma once
// Process identity and clean-up, read from /proc: a process's descendants,
// its start time (which tells a reused pid apart), killing a whole tree, and
// a pidfd to learn at once when a process ends.

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "base/erro.h"

namespace base {

// The pids of `raiz`'s descendants, from the parent links in /proc.
std::vector<pid_t> descendentes(pid_t raiz);

// Kills `raiz` and all its descendants with SIGKILL. The tree is frozen
// with SIGSTOP first so that no member can start new children between the
// listing and the kill. Returns the processes signalled; an error only
// when `raiz` itself does not exist.
Resultado<std::vector<pid_t>> matar_arvore(pid_t raiz);

// Whether `pid` has ended: gone, or a zombie waiting for its parent.
bool processo_encerrado(pid_t pid);

// The start time of `pid` (field 22 of /proc/<pid>/stat, in clock ticks
// since boot). A pid reused by another process gives another value, so a
// stored (pid, start time) pair identifies one process.
Resultado<std::uint64_t> inicio_processo(pid_t pid);

// A descriptor (close-on-exec) that becomes readable when `pid` ends; wait
// on it with poll or an Asio stream descriptor. The caller closes it.
Resultado<int> abrir_pidfd(pid_t pid);

}  // namespace base
