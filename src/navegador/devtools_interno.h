#pragma once
// Pieces of the DevTools client shared by its source files and tests.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/erro.h"
#include "src/navegador/devtools.h"

namespace lexoria {

// A wake-up with room for one pending signal, safe from any thread.
using Sinal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One command waiting for its reply. The reader concludes it, or the sweep
// when the connection drops; the first conclusion wins.
struct Pendente {
  explicit Pendente(boost::asio::any_io_executor executor) : sinal(executor, 1) {}

  void concluir(base::Resultado<Json> r) {
    {
      std::lock_guard trava(mutex);
      if (resultado) return;
      resultado = std::move(r);
    }
    sinal.try_send(boost::system::error_code{});
  }
  std::optional<base::Resultado<Json>> tomar() {
    std::lock_guard trava(mutex);
    return std::move(resultado);
  }

  std::mutex mutex;
  std::optional<base::Resultado<Json>> resultado;
  Sinal sinal;
};

struct PartesUrlWs {
  std::string host;
  std::string porta;
  std::string caminho;
};
// Splits "ws://host:port/path"; only loopback hosts pass.
base::Resultado<PartesUrlWs> separar_url_ws(std::string_view url);

}  // namespace lexoria
