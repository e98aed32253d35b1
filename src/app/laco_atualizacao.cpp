/*
 * Runs the self-update as one coroutine that alternates a check with an hour's sleep. The overload
 * taking the application picks the registered options or the defaults and hands them to the other,
 * which owns them while it runs. One local flag steers that loop: false means check and install,
 * true means stop checking and wait for an hour in which a restart is allowed.
 */
#include "src/app/laco_atualizacao.h"

#include <ctime>
#include <cstdlib>
#include <system_error>

#include "base/http_status.h"
#include "base/log.h"
#include "base/servico.h"

#ifndef LEXORIA_CHAVE_ATUALIZACAO
#define LEXORIA_CHAVE_ATUALIZACAO ""
#endif

namespace lexoria::app {

namespace {

// The update loop says nothing on the terminal; its events go to the log
// file only.
auto log() {
  // The static's initializer runs once, so the logger is taken off standard error before its first
  // use here.
  static const auto registro = [] {
    base::fora_do_stderr("lexoria::app::atualizacao");
    return base::logger("lexoria::app::atualizacao");
  }();
  return registro;
}

int hora_local_do_sistema(std::chrono::system_clock::time_point quando) {
  const std::time_t t = std::chrono::system_clock::to_time_t(quando);
  std::tm local{};
  // No real hour is -1, so a failed conversion counts as outside the restart window and the loop
  // waits.
  if (!::localtime_r(&t, &local)) return -1;
  return local.tm_hour;
}

bool na_janela_de_reinicio(int hora) { return hora >= 2 && hora <= 5; }

}  // namespace

std::string chave_atualizacao_configurada() {
  if (base::build_de_testes()) {
    if (const char* valor = std::getenv("LEXORIA_CHAVE_ATUALIZACAO"); valor && *valor) return valor;
  }
  return LEXORIA_CHAVE_ATUALIZACAO;
}

OpcoesAtualizacao opcoes_atualizacao_padrao() {
  OpcoesAtualizacao o;
  o.verificacao.url_feed = base::juntar_url(base::base_api(), "latest.json");
  o.verificacao.chave_publica = chave_atualizacao_configurada();
  o.verificacao.versao_atual = std::string(base::VERSAO_AGENTE);
  // Read now: once the file is replaced the link names the deleted one.
  std::error_code ec;
  o.verificacao.programa = std::filesystem::read_symlink("/proc/self/exe", ec);
  return o;
}

base::Tarefa<void> laco_de_atualizacao(Aplicativo& app) {
  auto registradas = app.estado<OpcoesAtualizacao>();
  OpcoesAtualizacao opcoes = registradas ? *registradas : opcoes_atualizacao_padrao();
  co_await laco_de_atualizacao(std::move(opcoes));
}

base::Tarefa<void> laco_de_atualizacao(OpcoesAtualizacao opcoes) {
  base::Relogio& relogio = opcoes.relogio ? *opcoes.relogio : base::relogio_real();
  base::Dormidor& dormidor = opcoes.dormidor ? *opcoes.dormidor : base::dormidor_real();
  if (!opcoes.hora_local) opcoes.hora_local = hora_local_do_sistema;
  bool pendente = false;
  for (;;) {
    if (!pendente) {
      auto verificado = co_await verificar_e_instalar(opcoes.verificacao);
      if (!verificado) {
        log()->warn("atualização: {}", verificado.error().mensagem());
      } else if (*verificado == Verificacao::instalada) {
        log()->info("atualização instalada; o programa reinicia entre 02:00 e 05:59");
        pendente = true;
      }
    }
    // Tested in the same pass as the installation: an update installed at 03:10 restarts at once,
    // one installed at 14:20 at about 02:20. With `reiniciar` empty the loop only keeps sleeping.
    if (pendente && opcoes.reiniciar && na_janela_de_reinicio(opcoes.hora_local(relogio.agora_utc()))) {
      opcoes.reiniciar();
      co_return;
    }
    co_await dormidor.dormir(INTERVALO_ATUALIZACAO);
  }
}

}  // namespace lexoria::app
