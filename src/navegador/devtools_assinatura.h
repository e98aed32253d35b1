#pragma once
// A consumer's subscription to DevTools events: which events it takes, and
// the queue the connection's reader fills without ever waiting for it.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "src/navegador/devtools.h"
#include "src/navegador/devtools_interno.h"

namespace lexoria {

class AssinaturaImpl final : public Assinatura {
 public:
  AssinaturaImpl(boost::asio::any_io_executor executor, std::vector<std::string> metodos,
                 std::optional<std::string> sessao)
      : metodos_(std::move(metodos)), sessao_(std::move(sessao)), sinal_(executor, 1) {}

  bool aceita(const EventoDevtools& evento) const;

  // Called by the reader; never waits for the consumer.
  void entregar(EventoDevtools evento);

  void encerrar();

  Tarefa<std::optional<EventoDevtools>> proximo() override;

 private:
  const std::vector<std::string> metodos_;
  const std::optional<std::string> sessao_;
  // Guards fila_ and fechada_, which change together.
  std::mutex mutex_fila_;
  std::deque<EventoDevtools> fila_;
  bool fechada_ = false;
  Sinal sinal_;
};

}  // namespace lexoria
