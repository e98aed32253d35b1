// The blocking pool and the count of blocking calls in flight.
#include "base/pool_bloqueio.h"

namespace base {

namespace asio = boost::asio;

asio::thread_pool& pool_bloqueio() {
  // Leaked on purpose: a blocking call still running at exit must not make
  // the process wait for it in a static destructor. Sized for many slow
  // calls at once (downloads, uploads, child processes, file copies):
  // threads that wait cost little, a full pool stalls every task.
  static auto* pool = new asio::thread_pool(64);
  return *pool;
}

std::atomic<int>& detail::bloqueios_em_curso() {
  static std::atomic<int> contador{0};
  return contador;
}

std::atomic<Duracao::rep>& detail::inicio_ultimo_bloqueio() {
  static std::atomic<Duracao::rep> inicio{0};
  return inicio;
}

}  // namespace base
