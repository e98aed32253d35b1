/*
 * Carries the agent's conversation with the service over HTTP: heartbeat, next job, playbook and
 * the return of a result. The calls build their request with pedido, send it through the shared
 * client and pass the reply through verificar_status_http before they use its body. A failed
 * connection or an unusable body counts as transient, and only a fixed set of statuses is
 * definitive. The coroutines keep a reference to the ApiAgente, so it must outlive the tasks made
 * from it.
 */
#include "src/jobs/api_agente.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/servico.h"
#include "base/texto.h"
#include "src/playbook/leitura.h"
#include "src/registros/resultado_json.h"

namespace lexoria {

namespace {

// Indexed by status minus 400, for 400 to 422.
constexpr std::array<bool, 23> kDefinitivos = [] {
  // Starts all false, so a status not listed below stays transient, such as 408. The last index is
  // 422 - 400 = 22, hence 23 entries.
  std::array<bool, 23> t{};
  for (int s : {400, 401, 403, 404, 409, 413, 422}) t[s - 400] = true;
  return t;
}();

ErroApi transitorio(std::string mensagem) {
  return ErroApi{ErroApi::Classe::transitorio, std::move(mensagem)};
}

std::string minusculas(std::string_view s) {
  std::string r(s);
  // The inner cast is required: std::tolower is undefined for a negative char, which a byte above
  // 127 can be.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charset_de(std::string_view tipo) {
  const std::string t = minusculas(tipo);
  auto i = t.find("charset=");
  if (i == std::string::npos) return {};
  // Skips the 8 characters of "charset=", then cuts at the next semicolon, or keeps the rest when
  // there is none. For example, text/html; charset="ISO-8859-1"; x=1 gives "iso-8859-1" still in
  // quotes, and the loops below strip them.
  std::string v = t.substr(i + 8);
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '"')) v.pop_back();
  while (!v.empty() && (v.front() == ' ' || v.front() == '"')) v.erase(0, 1);
  return v;
}

// The body as text: Latin-1 when declared so, UTF-8 otherwise, undecodable
// bytes replaced.
std::string texto_do_corpo(const base::Resposta& resposta) {
  const std::string charset = charset_de(resposta.cabecalhos.obter("Content-Type").value_or(""));
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252") {
    std::string r;
    // A Latin-1 byte has the same number as its code point, so 0xE7 is written as U+00E7, two
    // bytes in UTF-8.
    for (unsigned char c : resposta.corpo) base::codificar_ponto(c, r);
    return r;
  }
  return base::decodificar_utf8_com_perdas(resposta.corpo);
}

base::Requisicao pedido(const ApiAgente& api, std::string metodo, std::string_view caminho) {
  base::Requisicao r;
  r.metodo = std::move(metodo);
  // The slash is added here, so the base is expected without one at its end and the path without
  // one at its start.
  r.url = api.base + "/" + std::string(caminho);
  r.token = api.token;
  r.limite_corpo = LIMITE_RESPOSTA_API;
  return r;
}

// A 2xx body that went past the limit was not read whole: nothing in it can
// be trusted, and the service may answer better next time.
std::optional<std::string> corpo_demais(const base::Resposta& resposta) {
  if (!resposta.corpo_cortado) return std::nullopt;
  return fmt::format("resposta maior que {} bytes", LIMITE_RESPOSTA_API);
}

}  // namespace

ApiAgente criar_cliente_jobs(std::string base, std::string token,
                             std::chrono::milliseconds tempo_total) {
  base::ConfigCliente config;
  config.tempo_total = tempo_total;
  // Copies of an ApiAgente share this one client through the pointer.
  return ApiAgente{std::make_shared<const base::ClienteHttp>(std::move(config)), std::move(base),
                   std::move(token)};
}

bool status_definitivo(int status) {
  // The range is tested before the table is read, since 399 or 500 would index outside it. Those
  // statuses are not definitive.
  return status >= 400 && status <= 422 && kDefinitivos[static_cast<std::size_t>(status - 400)];
}

ResultadoApi<base::Resposta> verificar_status_http(base::Resposta resposta) {
  if (resposta.sucesso()) return resposta;
  // The start of the body goes into the message, decoded first so that an error page in Latin-1
  // stays readable.
  std::string mensagem = fmt::format("HTTP {} — {}", resposta.status,
                                     base::cortar_texto(texto_do_corpo(resposta),
                                                        LIMITE_CORPO_MENSAGEM));
  // The status travels with the error; errors without a reply, made by transitorio, carry only a
  // message.
  return std::unexpected(ErroApi{status_definitivo(resposta.status) ? ErroApi::Classe::definitivo
                                                                    : ErroApi::Classe::transitorio,
                                 std::move(mensagem), resposta.status});
}

std::string segmento_url(std::string_view texto) {
  std::string r;
  for (unsigned char c : texto) {
    // Works byte by byte and escapes the dot too: "tj.sp/1" becomes "tj%2Esp%2F1", so a slash in
    // the text cannot add a path segment. A letter such as ç becomes "%C3%A7".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      r.push_back(static_cast<char>(c));
    } else {
      r += fmt::format("%{:02X}", c);
    }
  }
  return r;
}

base::Tarefa<ResultadoApi<void>> enviar_heartbeat(const ApiAgente& api) {
  auto req = pedido(api, "POST", "heartbeat");
  // Only the status of a success matters here, so its body need not be awaited. An error's body is
  // still wanted for the message.
  req.parar_na_cabeca_2xx = true;
  req.com_json({{"versao_agent", std::string(base::VERSAO_AGENTE)}});
  auto resposta = co_await api.cliente->enviar_async(std::move(req));
  if (!resposta) {
    co_return std::unexpected(
        transitorio(fmt::format("falha no heartbeat: {}", resposta.error().mensagem())));
  }
  auto verificada = verificar_status_http(std::move(*resposta));
  if (!verificada) co_return std::unexpected(std::move(verificada.error()));
  co_return ResultadoApi<void>{};
}

base::Tarefa<ResultadoApi<std::optional<JobRemoto>>> buscar_proximo_job(const ApiAgente& api) {
  auto resposta = co_await api.cliente->enviar_async(pedido(api, "GET", "jobs/next"));
  if (!resposta) {
    co_return std::unexpected(
        transitorio(fmt::format("falha ao buscar próximo job: {}", resposta.error().mensagem())));
  }
  auto verificada = verificar_status_http(std::move(*resposta));
  if (!verificada) co_return std::unexpected(std::move(verificada.error()));
  // Checked before parsing, so that a cut body is reported as too large and not as malformed JSON.
  if (auto demais = corpo_demais(*verificada)) {
    co_return std::unexpected(
        transitorio(fmt::format("resposta inválida ao buscar próximo job: {}", *demais)));
  }
  auto job = ler_envelope(verificada->corpo);
  if (!job) {
    // Transient in spite of the 2xx status: a malformed envelope says nothing definitive about the
    // request.
    co_return std::unexpected(transitorio(
        fmt::format("resposta inválida ao buscar próximo job: {}", job.error().mensagem())));
  }
  co_return std::move(*job);
}

// The code and the tag are taken by value, so the coroutine owns them while it is suspended.
base::Tarefa<ResultadoApi<std::optional<Playbook>>> buscar_playbook(
    const ApiAgente& api, std::string tribunal_codigo, std::optional<std::string> etag) {
  auto req = pedido(api, "GET", "playbooks/" + segmento_url(tribunal_codigo));
  if (etag) req.com_cabecalho("If-None-Match", *etag);
  auto resposta = co_await api.cliente->enviar_async(std::move(req));
  if (!resposta) {
    co_return std::unexpected(
        transitorio(fmt::format("falha ao buscar playbook: {}", resposta.error().mensagem())));
  }
  // Must come before verificar_status_http, which would turn a 304 into a transient error. The
  // empty optional tells the caller that the playbook its tag stands for is still current.
  if (resposta->status == 304) co_return std::optional<Playbook>();
  auto verificada = verificar_status_http(std::move(*resposta));
  if (!verificada) co_return std::unexpected(std::move(verificada.error()));
  if (auto demais = corpo_demais(*verificada)) {
    co_return std::unexpected(transitorio(fmt::format("playbook inválido: {}", *demais)));
  }
  auto playbook = ler_playbook(verificada->corpo);
  if (!playbook) {
    co_return std::unexpected(
        transitorio(fmt::format("playbook inválido: {}", playbook.error().mensagem())));
  }
  co_return std::optional<Playbook>(std::move(*playbook));
}

// Sorts the outcome in three: delivered on success, refused on a definitive status such as 409,
// and waiting on anything else, such as a 503 or no reply.
base::Tarefa<EntregaResultado> devolver_resultado(const ApiAgente& api, std::int64_t id,
                                                  const ResultadoJob& resultado) {
  auto req = pedido(api, "POST", fmt::format("jobs/{}/result", id));
  req.corpo = escrever_resultado_job(resultado);
  req.com_cabecalho("Content-Type", "application/json");
  req.parar_na_cabeca_2xx = true;
  req.progresso_minimo = api.progresso_resultado;
  auto resposta = co_await api.cliente->enviar_async(std::move(req));
  // A missing reply does not prove that the result never arrived: the connection may have dropped
  // afterwards, so sending it again can deliver the same id twice.
  if (!resposta) {
    co_return AguardaConexao{
        fmt::format("falha ao devolver resultado: {}", resposta.error().mensagem())};
  }
  auto verificada = verificar_status_http(std::move(*resposta));
  if (verificada) co_return Entregue{};
  if (verificada.error().definitivo()) co_return Recusado{std::move(verificada.error().mensagem)};
  co_return AguardaConexao{std::move(verificada.error().mensagem)};
}

}  // namespace lexoria
