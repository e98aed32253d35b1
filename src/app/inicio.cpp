#include "src/app/inicio.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/canal_unico.h"
#include "base/log.h"
#include "base/pool_bloqueio.h"

namespace lexoria::app {

namespace {

// Runs `tarefa` on the shared runtime; nobody keeps its handle.
void soltar(Aplicativo& app, base::Tarefa<void> tarefa) {
  boost::asio::co_spawn(app.executor(), std::move(tarefa), boost::asio::detached);
}

LeituraToken ler_token(const ServicosInicio& servicos) {
  if (servicos.reler_token) return servicos.reler_token();
  return {.token = servicos.carregar_token()};
}

// Looks at the store with a growing pause until its entry opens; then the
// work loop and the Drive start as setup would have started them. Reads
// never unlock anything (no password prompt at login): the user's own
// unlock is what this waits for.
base::Tarefa<void> esperar_chaveiro(Aplicativo& app, ServicosInicio servicos, base::Duracao pausa,
                                    base::Duracao maxima) {
  app.notificar(TITULO_CHAVEIRO_TRANCADO, TEXTO_CHAVEIRO_TRANCADO);
  for (;;) {
    boost::asio::steady_timer relogio(co_await boost::asio::this_coro::executor, pausa);
    co_await relogio.async_wait(boost::asio::use_awaitable);
    pausa = std::min(pausa * 2, maxima);
    // The pool's call may outlive this frame (a cancelled wait): it owns
    // its copy of the services. Named, not a temporary inside co_await:
    // g++ 12 destroys the captures of such temporaries twice.
    auto olhar = [servicos] { return ler_token(servicos); };
    auto leitura = co_await base::run_blocking(std::move(olhar));
    if (leitura.trancado) continue;
    // Gone while locked (removed by another tool): nothing to start.
    if (!leitura.token) co_return;
    // Both touch files (the profiles folder, the autostart entry).
    auto iniciar = [servicos, &app, token = std::move(*leitura.token)]() mutable {
      servicos.iniciar_motor(app, std::move(token));
      if (servicos.retomar_drive) servicos.retomar_drive(app);
    };
    co_await base::run_blocking(std::move(iniciar));
    co_return;
  }
}

}  // namespace

base::Resultado<void> configurar_aplicativo(Aplicativo& app, const ServicosInicio& servicos,
                                            const PassosCasca& casca) {
  if (auto r = casca.criar_bandeja(); !r) return r;

  const auto leitura = ler_token(servicos);
  const bool pareado = leitura.pareado();
  // The Drive's paired start needs the token itself; a locked store gets
  // it later, from the wait below.
  servicos.iniciar_drive(app, leitura.token.has_value());
  casca.janela_visivel(!pareado || casca.sem_bandeja);
  if (servicos.laco_de_atualizacao) soltar(app, servicos.laco_de_atualizacao(app));
  if (leitura.token) {
    // Read again: the token may have gone since the check above.
    servicos.iniciar_motor(app, servicos.carregar_token().value_or(std::string()));
  } else if (leitura.trancado) {
    soltar(app, esperar_chaveiro(app, servicos, casca.espera_chaveiro_inicial, casca.espera_chaveiro_maxima));
  }
  return {};
}

void tratar_menu_bandeja(Aplicativo& app, const ServicosInicio& servicos, std::string_view id) {
  if (id == "sair") {
    app.sair(0);
  } else if (id == "abrir") {
    app.mostrar_janela_principal();
  } else if (id == "drive_abrir") {
    soltar(app, servicos.abrir_drive_da_bandeja(app));
  } else if (id == "drive_alternar") {
    soltar(app, servicos.alternar_drive(app));
  }
}

bool executar_saida(Aplicativo& app, const ServicosInicio& servicos, base::Duracao limite) {
  auto [envio, recepcao] = base::canal_unico<std::monostate>();
  boost::asio::co_spawn(
      app.executor(),
      // The task owns its copy of the body: it may outlive this call.
      [](Aplicativo& app, std::function<base::Tarefa<void>(Aplicativo&)> encerrar,
         base::EnvioUnico<std::monostate> envio) -> base::Tarefa<void> {
        try {
          co_await encerrar(app);
        } catch (const std::exception& e) {
          base::logger("lexoria::app")->info("falha ao encerrar o Drive: {}", e.what());
        }
        envio.enviar({});
      }(app, servicos.encerrar_drive, std::move(envio)),
      boost::asio::detached);
  const bool a_tempo = recepcao.receber_bloqueando(limite).has_value();
  if (!a_tempo) {
    base::logger("lexoria::app")->info("o Drive não terminou de parar em {} ms; saindo assim mesmo",
               std::chrono::duration_cast<std::chrono::milliseconds>(limite).count());
  }
  servicos.matar_chromes_registrados();
  return a_tempo;
}

}  // namespace lexoria::app
