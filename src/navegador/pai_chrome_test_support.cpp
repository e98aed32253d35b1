// A stand-in agent for the tests: starts a court's Chrome on the profile
// given as its only argument, writes the Chrome's pid on a line of its own
// and then waits to be killed.
#include <unistd.h>

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.h"
#include "src/navegador/chromium_test_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: %s <perfil>\n", argv[0]);
    return 2;
  }
  lexoria::definir_ganchos_teste_chrome(lexoria::teste::ganchos_chromium_teste());
  base::Runtime runtime(2);
  auto sessao = boost::asio::co_spawn(runtime.executor(), lexoria::subir_chrome(argv[1]),
                                      boost::asio::use_future)
                    .get();
  if (!sessao || !sessao->pid) {
    std::fprintf(stderr, "%s\n", sessao ? "sem pid" : sessao.error().cadeia().c_str());
    return 1;
  }
  std::printf("%u\n", *sessao->pid);
  std::fflush(stdout);
  for (;;) ::pause();
}
