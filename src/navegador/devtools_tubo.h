#pragma once
// The DevTools pipe of a browser started with "--remote-debugging-pipe": the
// browser reads commands on one pipe and writes replies and events on the
// other, each message a JSON text ended by a NUL byte. Nothing listens on a
// port, so no other local user can reach the browser, and the browser ends
// when the pipe closes.
//
// Not thread-safe: the connection drives it from its strand alone.

#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "base/erro.h"

namespace lexoria {

// A write to a pipe whose reader is gone raises SIGPIPE, which would end
// the agent with its browser. Ignores it process-wide, once, unless the
// program has a handler of its own: the write then fails with EPIPE.
// Children start with default dispositions, so none of them inherits this.
void ignorar_sigpipe();

class TuboDevtools {
 public:
  // Takes ownership of both descriptors: `fd_comandos` is written, and
  // `fd_respostas` read. A message longer than `maximo_mensagem` is refused
  // before it is whole.
  TuboDevtools(const boost::asio::any_io_executor& executor, int fd_comandos, int fd_respostas,
               std::size_t maximo_mensagem);

  // The next whole message, without its NUL; the view holds until the next
  // call. The error's message is the reason the pipe can no longer be read:
  // the browser closed it, a read failed, or a message passed the limit.
  boost::asio::awaitable<base::Resultado<std::string_view>> ler();

  // Writes as much of `texto` and its NUL as the pipe takes now, from byte
  // `feito` on, without waiting: how far it got (texto.size() + 1 when all
  // of it went). A failed write leaves the count where it was, and the
  // asynchronous write that follows meets the same failure.
  std::size_t escrever_agora(const std::string& texto, std::size_t feito);

  // Writes the rest of `texto` and its NUL, from byte `feito` on; `texto`
  // must outlive the write. One write at a time. The handler gets
  // (error_code, std::size_t) and runs on the descriptor's executor.
  template <class Handler>
  void escrever(const std::string& texto, std::size_t feito, Handler&& handler) {
    boost::asio::async_write(comandos_, resto(texto, feito), std::forward<Handler>(handler));
  }

  // Closes both ends; operations under way end with an error.
  void fechar();

 private:
  static std::array<boost::asio::const_buffer, 2> resto(const std::string& texto, std::size_t feito) {
    static constexpr char kNul = '\0';
    // `feito` is at most texto.size(): past it only the NUL is left.
    return {boost::asio::buffer(texto) + feito, boost::asio::buffer(&kNul, 1)};
  }

  boost::asio::posix::stream_descriptor comandos_;
  boost::asio::posix::stream_descriptor respostas_;
  const std::size_t maximo_;
  // Bytes read and not yet handed out live in [inicio_, fim_); the part
  // before varrido_ holds no NUL. Grown with realloc, which moves a large
  // block's pages instead of copying them, and never zero-filled: a 40 MiB
  // reply must not be written twice.
  struct Liberar {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Liberar> dados_;
  std::size_t capacidade_ = 0;
  std::size_t inicio_ = 0;
  std::size_t varrido_ = 0;
  std::size_t fim_ = 0;
};

}  // namespace lexoria
