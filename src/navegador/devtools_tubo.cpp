// Reading and writing the DevTools pipe.
#include "src/navegador/devtools_tubo.h"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace lexoria {

namespace asio = boost::asio;

namespace {
// Room kept free for each read. The pipe hands out at most its own size per
// read, so more only costs memory.
constexpr std::size_t kPedacoLeitura = 1024 * 1024;
}  // namespace

void ignorar_sigpipe() {
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] {
    struct sigaction atual {};
    if (::sigaction(SIGPIPE, nullptr, &atual) == 0 && atual.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

TuboDevtools::TuboDevtools(const asio::any_io_executor& executor, int fd_comandos,
                           int fd_respostas, std::size_t maximo_mensagem)
    : comandos_(executor, fd_comandos), respostas_(executor, fd_respostas), maximo_(maximo_mensagem) {
  ignorar_sigpipe();
  // A write the pipe cannot take at once returns instead of waiting.
  boost::system::error_code ec;
  comandos_.non_blocking(true, ec);
}

std::size_t TuboDevtools::escrever_agora(const std::string& texto, std::size_t feito) {
  // The pipe usually takes a command whole: written here, it costs one
  // system call and no trip through the runtime's queue.
  if (!comandos_.non_blocking()) return feito;
  boost::system::error_code ec;
  const std::size_t n = comandos_.write_some(resto(texto, feito), ec);
  return ec ? feito : feito + n;
}

asio::awaitable<base::Resultado<std::string_view>> TuboDevtools::ler() {
  const auto acima = [this] { return base::falha(fmt::format("mensagem acima de {} bytes", maximo_)); };
  for (;;) {
    if (varrido_ < fim_) {
      const void* nul = std::memchr(dados_.get() + varrido_, '\0', fim_ - varrido_);
      if (nul) {
        const std::size_t fim_mensagem = static_cast<std::size_t>(static_cast<const char*>(nul) - dados_.get());
        const std::string_view mensagem(dados_.get() + inicio_, fim_mensagem - inicio_);
        // The bytes stay where they are until the next call.
        inicio_ = varrido_ = fim_mensagem + 1;
        if (mensagem.size() > maximo_) co_return acima();
        co_return mensagem;
      }
      varrido_ = fim_;
    }
    // Refused before it is whole: the limit is there so that a runaway
    // reply never fills the memory.
    if (fim_ - inicio_ > maximo_) co_return acima();

    if (inicio_ == fim_) {
      inicio_ = varrido_ = fim_ = 0;
    } else if (inicio_ > 0 && capacidade_ - fim_ < kPedacoLeitura) {
      std::memmove(dados_.get(), dados_.get() + inicio_, fim_ - inicio_);
      fim_ -= inicio_;
      varrido_ -= inicio_;
      inicio_ = 0;
    }
    if (capacidade_ - fim_ < kPedacoLeitura) {
      // Grown by doubling: a 40 MiB reply must not be copied once per read.
      // Room for two reads from the start: the browser writes a message's
      // NUL apart from it, so a message often waits in the buffer for its
      // end, and a buffer of one read would then be copied to a larger one.
      const std::size_t nova = std::max(capacidade_ * 2, fim_ + 2 * kPedacoLeitura);
      char* maior = static_cast<char*>(std::realloc(dados_.get(), nova));
      if (!maior) co_return base::falha(fmt::format("sem memória para uma mensagem de {} bytes", nova));
      dados_.release();
      dados_.reset(maior);
      capacidade_ = nova;
    }
    auto [ec, n] = co_await respostas_.async_read_some(
        asio::buffer(dados_.get() + fim_, capacidade_ - fim_), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return base::falha(ec == asio::error::eof ? std::string("o navegador fechou a conexão")
                                                   : ec.message());
    }
    fim_ += n;
  }
}

void TuboDevtools::fechar() {
  boost::system::error_code ec;
  comandos_.close(ec);
  respostas_.close(ec);
}

}  // namespace lexoria
