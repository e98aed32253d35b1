#include "src/app/inicio.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

namespace lexoria::app {

namespace {

// Runs `tarefa` on the shared runtime; nobody keeps its handle.
void soltar(Aplicativo& app, base::Tarefa<void> tarefa) {
  boost::asio::co_spawn(app.executor(), std::move(tarefa), boost::asio::detached);
}

}  // namespace

base::Resultado<void> configurar_aplicativo(Aplicativo& app, const ServicosInicio& servicos,
                                            const PassosCasca& casca) {
  if (auto r = casca.criar_bandeja(); !r) return r;

  const bool pareado = servicos.carregar_token().has_value();
  servicos.iniciar_drive(app, pareado);
  casca.janela_visivel(!pareado);
  if (servicos.laco_de_atualizacao) soltar(app, servicos.laco_de_atualizacao(app));
  if (pareado) {
    // Read again: the token may have gone since the check above.
    servicos.iniciar_motor(app, servicos.carregar_token().value_or(std::string()));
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
          fmt::print(stderr, "falha ao encerrar o Drive: {}\n", e.what());
        }
        envio.enviar({});
      }(app, servicos.encerrar_drive, std::move(envio)),
      boost::asio::detached);
  const bool a_tempo = recepcao.receber_bloqueando(limite).has_value();
  if (!a_tempo) {
    fmt::print(stderr, "o Drive não terminou de parar em {} ms; saindo assim mesmo\n",
               std::chrono::duration_cast<std::chrono::milliseconds>(limite).count());
  }
  servicos.matar_chromes_registrados();
  return a_tempo;
}

}  // namespace lexoria::app
