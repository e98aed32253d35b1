// The DevTools connection: one pipe pair per browser, commands sent in order
// under their time limit, replies routed by id, events by (sessionId,
// method), and the connection's end. The pipe's reading and writing live in
// devtools_tubo, the messages' text in devtools_mensagens and each
// consumer's event queue in devtools_assinatura.
//
// Every pipe operation runs on the connection's private strand. Pending
// commands and subscriptions are shared with the callers' executors, so they
// carry their own locks. A round trip is kept on one thread where it can be:
// a command is written from its caller's thread when the strand is free, and
// the reply resumes the caller on the reader's thread when that thread runs
// the caller's executor.
#include <deque>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "src/navegador/devtools.h"
#include "src/navegador/devtools_assinatura.h"
#include "src/navegador/devtools_interno.h"
#include "src/navegador/devtools_mensagens.h"
#include "src/navegador/devtools_tubo.h"

namespace lexoria {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
using boost::system::error_code;

class ConexaoImpl;

// A command still waiting when its execution context shuts down would keep
// itself and its connection alive for ever (the wait holds the waiting
// coroutine, which holds both): the context's shutdown drops those waits.
class EsperasDoContexto final : public asio::execution_context::service {
 public:
  using key_type = EsperasDoContexto;
  static inline asio::execution_context::id id;

  explicit EsperasDoContexto(asio::execution_context& contexto) : service(contexto) {}

  void registrar(const std::shared_ptr<ConexaoImpl>& conexao) {
    std::lock_guard trava(mutex_);
    std::erase_if(conexoes_, [](const auto& fraca) { return fraca.expired(); });
    conexoes_.push_back(conexao);
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<ConexaoImpl>> conexoes_;
};

class ConexaoImpl final : public ConexaoDevtools {
 public:
  ConexaoImpl(asio::any_io_executor executor, int fd_comandos, int fd_respostas,
              OpcoesConexao opcoes)
      : strand_(asio::make_strand(executor)),
        tubo_(strand_, fd_comandos, fd_respostas, opcoes.maximo_mensagem),
        prazos_(strand_),
        opcoes_(opcoes) {}

  void registrar_no_contexto() {
    auto& contexto = asio::query(strand_.get_inner_executor(), asio::execution::context);
    asio::use_service<EsperasDoContexto>(contexto).registrar(
        std::static_pointer_cast<ConexaoImpl>(shared_from_this()));
  }

  // Drops the waits of pending commands without resuming them.
  void abandonar_esperas() {
    std::unordered_map<std::int64_t, std::shared_ptr<Pendente>> pendentes;
    {
      std::lock_guard trava(mutex_pendentes_);
      pendentes.swap(pendentes_);
    }
    for (auto& [id, p] : pendentes) p->abandonar();
  }

  // The batch of one, without the batch's lists: every step and every
  // reply goes through here.
  Tarefa<base::Resultado<Json>> comando(std::string metodo, Json parametros,
                                        std::string sessao) override {
    auto eu = std::static_pointer_cast<ConexaoImpl>(shared_from_this());
    const std::int64_t id = proximo_id_.fetch_add(1);
    auto pendente = registrar(id, std::chrono::steady_clock::now() + opcoes_.limite_comando);
    if (!pendente) co_return encerrada(metodo);
    std::string texto = texto_comando(id, metodo, parametros, sessao);
    // On the strand, at once on this thread when it is free.
    asio::dispatch(strand_, [eu, texto = std::move(texto)]() mutable {
      eu->enfileirar(std::move(texto));
      eu->vigiar_prazos();
    });
    co_await pendente->esperar(use_awaitable);
    co_return resposta(id, *pendente, metodo);
  }

  Tarefa<std::vector<base::Resultado<Json>>> comandos(std::vector<ComandoDevtools> lista,
                                                     std::string sessao) override {
    auto eu = std::static_pointer_cast<ConexaoImpl>(shared_from_this());
    const auto prazo = std::chrono::steady_clock::now() + opcoes_.limite_comando;
    struct Enviado {
      std::int64_t id = 0;
      std::shared_ptr<Pendente> pendente;  // none: refused before sending
    };
    std::vector<Enviado> enviados;
    std::vector<std::string> textos;
    for (auto& c : lista) {
      Enviado e{proximo_id_.fetch_add(1), nullptr};
      e.pendente = registrar(e.id, prazo);
      if (e.pendente) textos.push_back(texto_comando(e.id, c.metodo, c.parametros, sessao));
      enviados.push_back(std::move(e));
    }
    // One pass on the strand, at once on this thread when it is free: the
    // browser gets them in this order.
    asio::dispatch(strand_, [eu, textos = std::move(textos)]() mutable {
      for (auto& t : textos) eu->enfileirar(std::move(t));
      eu->vigiar_prazos();
    });

    std::vector<base::Resultado<Json>> resultados;
    for (std::size_t i = 0; i < enviados.size(); ++i) {
      const std::string& metodo = lista[i].metodo;
      if (!enviados[i].pendente) {
        resultados.push_back(encerrada(metodo));
        continue;
      }
      co_await enviados[i].pendente->esperar(use_awaitable);
      resultados.push_back(resposta(enviados[i].id, *enviados[i].pendente, metodo));
    }
    co_return resultados;
  }

  Tarefa<base::Resultado<void>> proximo_evento() override {
    auto eu = std::static_pointer_cast<ConexaoImpl>(shared_from_this());
    co_return co_await asio::co_spawn(strand_, eu->ler_ate_o_fim(), use_awaitable);
  }

  std::shared_ptr<Assinatura> assinar(std::vector<std::string> metodos,
                                      std::optional<std::string> sessao) override {
    auto a = std::make_shared<AssinaturaImpl>(strand_, std::move(metodos), std::move(sessao));
    bool aberta;
    {
      std::lock_guard trava(mutex_assinaturas_);
      aberta = viva_;
      if (aberta) assinaturas_.push_back(a);
    }
    if (!aberta) a->encerrar();
    return a;
  }

  bool viva() const override { return viva_; }

  std::chrono::milliseconds limite_comando() const override { return opcoes_.limite_comando; }

  void ao_encerrar(std::function<void()> acao) override {
    auto eu = std::static_pointer_cast<ConexaoImpl>(shared_from_this());
    asio::dispatch(strand_, [eu, acao = std::move(acao)]() mutable {
      if (eu->encerrada_) {
        acao();
      } else {
        eu->ao_encerrar_.push_back(std::move(acao));
      }
    });
  }

  void fechar() override {
    encerrar("conexão fechada");
    auto eu = std::static_pointer_cast<ConexaoImpl>(shared_from_this());
    asio::post(strand_, [eu] { eu->tubo_.fechar(); });
  }

 private:
  // Registers a command about to be sent; none once the connection has
  // ended, so that no command registers after the sweep.
  std::shared_ptr<Pendente> registrar(std::int64_t id, std::chrono::steady_clock::time_point prazo) {
    auto pendente = std::make_shared<Pendente>(prazo);
    std::lock_guard trava(mutex_pendentes_);
    if (!viva_) return nullptr;
    pendentes_.emplace(id, pendente);
    return pendente;
  }

  static base::Resultado<Json> encerrada(const std::string& metodo) {
    return base::falha(fmt::format("{}: conexão DevTools encerrada", metodo));
  }

  // The outcome of a command whose wait has ended.
  base::Resultado<Json> resposta(std::int64_t id, Pendente& pendente, const std::string& metodo) {
    {
      std::lock_guard trava(mutex_pendentes_);
      pendentes_.erase(id);
    }
    if (auto r = pendente.tomar()) return std::move(*r);
    return base::falha(fmt::format("{}: sem resposta do navegador em {} ms", metodo,
                                   opcoes_.limite_comando.count()),
                       base::TipoErro::tempo_esgotado);
  }

  // Runs on the strand.
  void enfileirar(std::string texto) {
    if (!viva_) return;
    fila_escrita_.push_back(std::move(texto));
    if (!escrevendo_) escrever_proximo();
  }

  // Runs on the strand; one write at a time drains the queue. The write
  // starts here, so a command leaves on its caller's thread, and what the
  // pipe takes at once is done with: only the rest waits for the pipe.
  void escrever_proximo() {
    while (!fila_escrita_.empty()) {
      const std::string& texto = fila_escrita_.front();
      const std::size_t feito = tubo_.escrever_agora(texto, 0);
      if (feito == texto.size() + 1) {
        fila_escrita_.pop_front();
        continue;
      }
      escrevendo_ = true;
      auto eu = std::static_pointer_cast<ConexaoImpl>(shared_from_this());
      tubo_.escrever(texto, feito, FimDaEscrita{std::move(eu)});
      return;
    }
    escrevendo_ = false;
  }

  // Completes on the stream's executor, the strand.
  struct FimDaEscrita {
    std::shared_ptr<ConexaoImpl> eu;

    void operator()(error_code ec, std::size_t) const {
      eu->fila_escrita_.pop_front();
      if (ec) {
        eu->fila_escrita_.clear();
        eu->escrevendo_ = false;
        eu->encerrar(fmt::format("falha ao enviar: {}", ec.message()));
        return;
      }
      eu->escrever_proximo();
    }

    // A write that the pipe takes at once completes on this thread's own
    // queue: handed to the shared queue, it would wake another runtime
    // thread only to note that the write is done.
    friend bool asio_handler_is_continuation(FimDaEscrita*) { return true; }
  };

  // Runs on the strand. One timer for every pending command: armed for the
  // earliest limit, it ends what is overdue and re-arms for the next, so a
  // command that gets its reply in time never touches it.
  void vigiar_prazos() {
    if (vigiando_prazos_) return;
    std::optional<std::chrono::steady_clock::time_point> proximo;
    {
      std::lock_guard trava(mutex_pendentes_);
      for (const auto& [id, p] : pendentes_) {
        if (!proximo || p->prazo < *proximo) proximo = p->prazo;
      }
    }
    if (!proximo) return;
    vigiando_prazos_ = true;
    prazos_.expires_at(*proximo);
    std::weak_ptr<ConexaoImpl> fraca = std::static_pointer_cast<ConexaoImpl>(shared_from_this());
    prazos_.async_wait([fraca](error_code ec) {
      auto eu = fraca.lock();
      if (!eu || ec == asio::error::operation_aborted) return;
      eu->vigiando_prazos_ = false;
      eu->expirar_vencidos();
      eu->vigiar_prazos();
    });
  }

  // Runs on the strand.
  void expirar_vencidos() {
    const auto agora = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Pendente>> vencidos;
    {
      std::lock_guard trava(mutex_pendentes_);
      std::erase_if(pendentes_, [&](const auto& par) {
        if (par.second->prazo > agora) return false;
        vencidos.push_back(par.second);
        return true;
      });
    }
    for (auto& p : vencidos) p->expirar();
  }

  // Runs on the strand: the connection task's pump, until the connection
  // ends. A message over the limit is refused before it is whole, with the
  // pipe left open: the browser would drop its request interception the
  // moment it closed, before its owner could stop it.
  Tarefa<base::Resultado<void>> ler_ate_o_fim() {
    for (;;) {
      if (!viva_) co_return base::falha("conexão DevTools encerrada");
      auto mensagem = co_await tubo_.ler();
      if (!mensagem) {
        const std::string motivo = mensagem.error().mensagem();
        encerrar(motivo);
        co_return base::falha(fmt::format("conexão DevTools caiu: {}", motivo));
      }
      rotear(*mensagem);
    }
  }

  void rotear(std::string_view texto) {
    MensagemDevtools mensagem = interpretar_mensagem(texto);
    if (auto* resposta = std::get_if<RespostaDevtools>(&mensagem)) {
      std::shared_ptr<Pendente> pendente;
      {
        std::lock_guard trava(mutex_pendentes_);
        auto it = pendentes_.find(resposta->id);
        if (it == pendentes_.end()) return;  // already timed out
        pendente = it->second;
      }
      pendente->responder(std::move(resposta->resultado));
      return;
    }
    auto* evento = std::get_if<EventoDevtools>(&mensagem);
    if (!evento) return;

    std::vector<std::shared_ptr<AssinaturaImpl>> destinos;
    {
      std::lock_guard trava(mutex_assinaturas_);
      std::erase_if(assinaturas_, [](const auto& fraca) { return fraca.expired(); });
      for (const auto& fraca : assinaturas_) {
        if (auto a = fraca.lock(); a && a->aceita(*evento)) destinos.push_back(std::move(a));
      }
    }
    for (auto& a : destinos) a->entregar(*evento);
  }

  // Runs on the strand: the end actions, once.
  void disparar_fim() {
    if (encerrada_) return;
    encerrada_ = true;
    for (auto& acao : std::exchange(ao_encerrar_, {})) acao();
  }

  // Runs the end actions (first of all when on the strand), fails every
  // pending command at once and ends every subscription.
  void encerrar(const std::string& motivo) {
    if (strand_.running_in_this_thread()) {
      disparar_fim();
    } else {
      auto eu = std::static_pointer_cast<ConexaoImpl>(shared_from_this());
      asio::dispatch(strand_, [eu] { eu->disparar_fim(); });
    }
    std::unordered_map<std::int64_t, std::shared_ptr<Pendente>> pendentes;
    {
      std::lock_guard trava(mutex_pendentes_);
      viva_ = false;
      pendentes.swap(pendentes_);
    }
    for (auto& [id, p] : pendentes) {
      p->concluir(base::falha(fmt::format("conexão DevTools caiu: {}", motivo)));
    }
    std::vector<std::weak_ptr<AssinaturaImpl>> assinaturas;
    {
      std::lock_guard trava(mutex_assinaturas_);
      assinaturas.swap(assinaturas_);
    }
    for (auto& fraca : assinaturas) {
      if (auto a = fraca.lock()) a->encerrar();
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  TuboDevtools tubo_;          // strand only
  asio::steady_timer prazos_;  // strand only
  const OpcoesConexao opcoes_;
  std::atomic<bool> viva_{true};
  std::atomic<std::int64_t> proximo_id_{1};

  // Guards pendentes_; viva_ is also set false under it so that no command
  // registers after the sweep.
  std::mutex mutex_pendentes_;
  std::unordered_map<std::int64_t, std::shared_ptr<Pendente>> pendentes_;

  std::mutex mutex_assinaturas_;
  std::vector<std::weak_ptr<AssinaturaImpl>> assinaturas_;

  // Strand only.
  bool encerrada_ = false;
  std::vector<std::function<void()>> ao_encerrar_;
  std::deque<std::string> fila_escrita_;
  bool escrevendo_ = false;
  bool vigiando_prazos_ = false;
};

void EsperasDoContexto::shutdown() {
  std::vector<std::weak_ptr<ConexaoImpl>> conexoes;
  {
    std::lock_guard trava(mutex_);
    conexoes.swap(conexoes_);
  }
  for (auto& fraca : conexoes) {
    if (auto c = fraca.lock()) c->abandonar_esperas();
  }
}

}  // namespace

std::shared_ptr<ConexaoDevtools> ConexaoDevtools::abrir(asio::any_io_executor executor,
                                                        int fd_comandos, int fd_respostas,
                                                        OpcoesConexao opcoes) {
  auto conexao = std::make_shared<ConexaoImpl>(std::move(executor), fd_comandos, fd_respostas, opcoes);
  conexao->registrar_no_contexto();
  return conexao;
}

}  // namespace lexoria
