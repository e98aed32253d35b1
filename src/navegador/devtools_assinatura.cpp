// A consumer's subscription to DevTools events: the match by session and
// method, and the queue between the reader and the consumer.
#include "src/navegador/devtools_assinatura.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lexoria {

bool AssinaturaImpl::aceita(const EventoDevtools& evento) const {
  if (sessao_ && *sessao_ != evento.sessao) return false;
  for (const auto& m : metodos_) {
    if (m == evento.metodo) return true;
  }
  return false;
}

void AssinaturaImpl::entregar(EventoDevtools evento) {
  {
    std::lock_guard trava(mutex_fila_);
    if (fechada_) return;
    fila_.push_back(std::move(evento));
  }
  sinal_.try_send(boost::system::error_code{});
}

void AssinaturaImpl::encerrar() {
  {
    std::lock_guard trava(mutex_fila_);
    fechada_ = true;
  }
  sinal_.try_send(boost::system::error_code{});
}

Tarefa<std::optional<EventoDevtools>> AssinaturaImpl::proximo() {
  for (;;) {
    {
      std::lock_guard trava(mutex_fila_);
      if (!fila_.empty()) {
        EventoDevtools e = std::move(fila_.front());
        fila_.pop_front();
        co_return e;
      }
      if (fechada_) co_return std::nullopt;
    }
    auto [ec] = co_await sinal_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;  // cancelled (a time limit won) or closed
  }
}

}  // namespace lexoria
