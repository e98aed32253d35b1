// The agent API client against the stand-in service over loopback.
#include "src/jobs/api_agente.h"

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "src/registros/resultado_json.h"
#include "tests/support/agente_api.h"

namespace lexoria {
namespace {

using teste::AgenteApiLocal;
using teste::FalhaRota;
using teste::ServicoLocal;

constexpr const char* kPlaybook =
    R"({"tribunal":"TJSP","versao":3,"fluxos":{"abrir_processo":[{"acao":"esperar","seletor":"#x"}]}})";

class ApiAgenteTeste : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ServicoLocal::iniciar();
    ASSERT_TRUE(s) << s.error().mensagem();
    servico = std::move(*s);
    servico->exigir_token("tok-123");
    agente = AgenteApiLocal::instalar(*servico);
    agente->definir_playbook("TJSP", kPlaybook);
    // The client must carry the same token that exigir_token set above, since the tests count on
    // its calls being accepted.
    api = criar_cliente_jobs(agente->base_url(), "tok-123");
  }

  // Drives one call to its end on the test thread. The client functions take the context and the
  // result by reference, so a temporary such as resultado_falha_job("x") must be passed within the
  // same full expression: it then lives until this returns.
  template <class T>
  T rodar(base::Tarefa<T> t) {
    return runtime.bloquear_em(std::move(t));
  }

  base::Runtime runtime{2};
  std::unique_ptr<ServicoLocal> servico;
  std::shared_ptr<AgenteApiLocal> agente;
  ApiAgente api;
};

// What one call made of a reply: "ok", "ok <detail>", or the class and message.
std::string descrever(const ErroApi& e) {
  // The class comes before the message, so one string comparison checks both and a wrong class
  // cannot hide behind a right message.
  return std::string(e.definitivo() ? "definitivo " : "transitorio ") + e.mensagem;
}

// Runs the same reply through all four calls and compares what each made of it. The calls differ
// on purpose: the heartbeat and the result post accept on the head alone, while the job pull and
// the playbook fetch also need a usable body.
TEST_F(ApiAgenteTeste, ClassificaCadaStatusEmCadaChamada) {
  struct Caso {
    // 0: a 200 head, then the connection drops before the body; -1: the
    // same with a 500 head.
    int status;
    std::string corpo;
    // The expected text of each call. One that ends in "…" fixes just the beginning, for messages
    // whose tail comes from the JSON reader or the network layer.
    std::string heartbeat, proximo, resultado, playbook;
  };
  const std::string job = R"({"job":{"id":4,"tipo":"c","tribunal_codigo":"TJSP","payload":null}})";
  // The 204 row shows the split between the calls: with no body the heartbeat is "ok" and the
  // result "Entregue", yet the two calls that must read something report a transient failure. In
  // the 4xx rows 429 is the exception, being transient where 400, 401, 403, 404, 409, 413 and 422
  // are definitive.
  const std::vector<Caso> casos = {
      {200, job, "ok", "ok job 4", "Entregue", "ok TJSP 3"},
      {204, "", "ok", "transitorio resposta inválida ao buscar próximo job: …", "Entregue",
       "transitorio playbook inválido: …"},
      {304, "", "transitorio HTTP 304 — ", "transitorio HTTP 304 — ", "AguardaConexao HTTP 304 — ",
       "ok nenhum"},
      {400, "ruim", "definitivo HTTP 400 — ruim", "definitivo HTTP 400 — ruim",
       "Recusado HTTP 400 — ruim", "definitivo HTTP 400 — ruim"},
      {401, "{\"message\":\"x\"}", "definitivo HTTP 401 — {\"message\":\"x\"}",
       "definitivo HTTP 401 — {\"message\":\"x\"}", "Recusado HTTP 401 — {\"message\":\"x\"}",
       "definitivo HTTP 401 — {\"message\":\"x\"}"},
      {403, "f", "definitivo HTTP 403 — f", "definitivo HTTP 403 — f", "Recusado HTTP 403 — f",
       "definitivo HTTP 403 — f"},
      {404, "", "definitivo HTTP 404 — ", "definitivo HTTP 404 — ", "Recusado HTTP 404 — ",
       "definitivo HTTP 404 — "},
      {409, "c", "definitivo HTTP 409 — c", "definitivo HTTP 409 — c", "Recusado HTTP 409 — c",
       "definitivo HTTP 409 — c"},
      {413, "g", "definitivo HTTP 413 — g", "definitivo HTTP 413 — g", "Recusado HTTP 413 — g",
       "definitivo HTTP 413 — g"},
      {422, "u", "definitivo HTTP 422 — u", "definitivo HTTP 422 — u", "Recusado HTTP 422 — u",
       "definitivo HTTP 422 — u"},
      {429, "l", "transitorio HTTP 429 — l", "transitorio HTTP 429 — l",
       "AguardaConexao HTTP 429 — l", "transitorio HTTP 429 — l"},
      {500, "e", "transitorio HTTP 500 — e", "transitorio HTTP 500 — e",
       "AguardaConexao HTTP 500 — e", "transitorio HTTP 500 — e"},
      {503, "", "transitorio HTTP 503 — ", "transitorio HTTP 503 — ",
       "AguardaConexao HTTP 503 — ", "transitorio HTTP 503 — "},
      // A 2xx head is the service's acceptance: what follows it is unread.
      {0, "", "ok", "transitorio falha ao buscar próximo job: …", "Entregue",
       "transitorio falha ao buscar playbook: …"},
      {-1, "", "transitorio falha no heartbeat: …",
       "transitorio falha ao buscar próximo job: …",
       "AguardaConexao falha ao devolver resultado: …", "transitorio falha ao buscar playbook: …"},
  };
  // The "…" takes three bytes in UTF-8, hence the 3 cut from the end. The text obtained must also
  // be longer than that prefix, so a message that stops after "falha no heartbeat: " with no
  // detail does not pass.
  auto confere = [](const std::string& obtido, const std::string& esperado, int status,
                    const char* chamada) {
    if (esperado.ends_with("…")) {
      EXPECT_TRUE(obtido.starts_with(esperado.substr(0, esperado.size() - 3)) &&
                  obtido.size() > esperado.size() - 3)
          << chamada << " " << status << ": " << obtido;
    } else {
      EXPECT_EQ(obtido, esperado) << chamada << " " << status;
    }
  };
  for (const auto& c : casos) {
    FalhaRota falha;
    falha.derrubar = c.status <= 0;
    // Turns the table's markers into the status really sent: 0 becomes 200 and -1 becomes 500,
    // both with derrubar set by the line above, and any other value goes out as it is.
    falha.status = c.status == 0 ? 200 : c.status == -1 ? 500 : c.status;
    falha.corpo = c.corpo;
    const std::pair<const char*, const char*> rotas[] = {{"POST", "heartbeat"},
                                                         {"GET", "jobs/next"},
                                                         {"POST", "jobs/{id}/result"},
                                                         {"GET", "playbooks/{tribunal}"}};
    for (auto [metodo, rota] : rotas) {
      // The playbook's 200 is the stand-in's own reply, whose body is the playbook.
      if (c.status == 200 && rota == std::string("playbooks/{tribunal}")) continue;
      servico->falhar(metodo, agente->padrao(rota), falha);
    }

    auto batida = rodar(enviar_heartbeat(api));
    confere(batida ? "ok" : descrever(batida.error()), c.heartbeat, c.status, "heartbeat");

    auto proximo = rodar(buscar_proximo_job(api));
    // Two layers are unpacked here: the expected holds a failure or a reply, and the optional
    // inside it holds a job or none.
    confere(!proximo    ? descrever(proximo.error())
            : *proximo ? "ok job " + std::to_string((*proximo)->id)
                        : "ok nenhum",
            c.proximo, c.status, "jobs/next");

    auto entrega = rodar(devolver_resultado(api, 1, resultado_falha_job("x")));
    std::string e = std::holds_alternative<Entregue>(entrega) ? "Entregue"
                    : std::holds_alternative<Recusado>(entrega)
                        ? "Recusado " + std::get<Recusado>(entrega).mensagem
                        : "AguardaConexao " + std::get<AguardaConexao>(entrega).mensagem;
    confere(e, c.resultado, c.status, "resultado");

    // An etag goes along in the 304 row alone, because 304 answers a conditional request. There it
    // means "ok nenhum" for the playbook, while the other three calls treat the same status as a
    // transient failure.
    auto pb = rodar(buscar_playbook(api, "TJSP", c.status == 304 ? std::optional<std::string>("\"v\"")
                                                                : std::nullopt));
    confere(!pb    ? descrever(pb.error())
            : *pb ? "ok " + (*pb)->tribunal + " " + std::to_string((*pb)->versao)
                  : "ok nenhum",
            c.playbook, c.status, "playbook");
    servico->limpar_falhas();
  }
}

TEST_F(ApiAgenteTeste, CorposEnviadosCabecalhosEUrl) {
  ASSERT_TRUE(rodar(enviar_heartbeat(api)));
  ResultadoJob r;
  r.ok = true;
  r.resultado = nlohmann::json{{"b", 1}, {"a", "é"}};
  // A negative id must reach the path with its sign, which the target and the recorded delivery
  // below both confirm.
  EXPECT_TRUE(std::holds_alternative<Entregue>(rodar(devolver_resultado(api, -5, r))));
  EXPECT_TRUE(rodar(buscar_playbook(api, "TJSP")).value().has_value());

  // A copy taken before the conditional fetch at the end, so that later request is not among the
  // three counted here.
  const auto diario = servico->diario();
  ASSERT_EQ(diario.size(), 3u);
  const auto& batida = diario[0];
  EXPECT_EQ(batida.alvo, "/api/v1/agent/heartbeat");
  EXPECT_EQ(batida.corpo, R"({"versao_agent":"0.3.8"})");
  EXPECT_EQ(batida.cabecalho("Content-Type"), "application/json");
  const auto& resultado = diario[1];
  EXPECT_EQ(resultado.alvo, "/api/v1/agent/jobs/-5/result");
  // Compared with the writer's own output: this fixes that the client posts those bytes unchanged,
  // not what the format looks like.
  EXPECT_EQ(resultado.corpo, escrever_resultado_job(r));
  EXPECT_EQ(resultado.cabecalho("Content-Type"), "application/json");
  ASSERT_EQ(agente->entregas().size(), 1u);
  EXPECT_EQ(agente->entregas()[0].id, "-5");
  // The job runner never asks conditionally.
  EXPECT_FALSE(diario[2].cabecalho("If-None-Match"));
  for (const auto& p : diario) {
    EXPECT_EQ(p.cabecalho("Authorization"), "Bearer tok-123") << p.alvo;
    EXPECT_FALSE(p.cabecalho("User-Agent")) << p.alvo;
  }

  // The stand-in's ETag answers 304 when sent back.
  auto pb = rodar(buscar_playbook(api, "TJSP", agente->etag("TJSP")));
  // A 304 is a success without a playbook: the outer value is present and the inner one is empty.
  ASSERT_TRUE(pb);
  EXPECT_FALSE(pb->has_value());
}

TEST_F(ApiAgenteTeste, ChaveDoTribunalNaoMudaOAlvoDoPedido) {
  struct Caso {
    std::string chave;
    std::string alvo;
  };
  // The first two keys hold just unreserved characters and pass unchanged. In the others each byte
  // outside that set is encoded by itself: the "ã" of "são paulo" is two bytes in UTF-8 and
  // becomes %C3%A3, and the space becomes %20.
  const std::vector<Caso> casos = {
      {"TJSP", "/api/v1/agent/playbooks/TJSP"},
      {"tj-sp_2~", "/api/v1/agent/playbooks/tj-sp_2~"},
      {"../heartbeat", "/api/v1/agent/playbooks/%2E%2E%2Fheartbeat"},
      {"..", "/api/v1/agent/playbooks/%2E%2E"},
      {"a?b=1#c", "/api/v1/agent/playbooks/a%3Fb%3D1%23c"},
      {"são paulo", "/api/v1/agent/playbooks/s%C3%A3o%20paulo"},
  };
  for (const auto& c : casos) {
    // Emptied per key, so the count of 1 below proves that this key caused exactly one request.
    servico->limpar_diario();
    auto pb = rodar(buscar_playbook(api, c.chave));
    ASSERT_EQ(servico->diario().size(), 1u) << c.chave;
    EXPECT_EQ(servico->diario()[0].alvo, c.alvo);
    if (c.chave != "TJSP") {
      ASSERT_FALSE(pb);
      EXPECT_EQ(pb.error().mensagem, R"(HTTP 404 — {"message":"playbook não encontrado"})") << c.chave;
    }
  }
}

TEST_F(ApiAgenteTeste, CorposGrandesETextoDoCorpo) {
  // A 2xx reply past 1 MiB is not trusted, and is worth another try.
  FalhaRota grande;
  grande.status = 200;
  // Valid JSON that would read as "no job" if it were accepted. The 2 MiB of padding puts it over
  // the 1 MiB limit, so the size is the one reason to fail.
  grande.corpo = R"({"job":null,"x":")" + std::string(std::size_t{2} << 20, 'a') + "\"}";
  servico->falhar("GET", agente->padrao("jobs/next"), grande);
  auto proximo = rodar(buscar_proximo_job(api));
  ASSERT_FALSE(proximo);
  EXPECT_EQ(descrever(proximo.error()),
            "transitorio resposta inválida ao buscar próximo job: resposta maior que 1048576 bytes");

  // A failure body goes into the message cut at 2000 bytes on a character boundary.
  FalhaRota longa;
  longa.status = 500;
  // The single "x" shifts the two-byte "é" characters to odd offsets, so a cut at 2000 would split
  // one. The expected length is therefore 1999, which is 1 + 999 * 2.
  longa.corpo = "x";
  for (int i = 0; i < 3000; ++i) longa.corpo += "é";
  servico->falhar("POST", agente->padrao("heartbeat"), longa);
  auto batida = rodar(enviar_heartbeat(api));
  ASSERT_FALSE(batida);
  const std::string prefixo = "HTTP 500 — ";
  EXPECT_EQ(batida.error().mensagem, prefixo + longa.corpo.substr(0, 1999));

  // Decoded by the declared charset; undecodable bytes replaced.
  FalhaRota latina;
  latina.status = 422;
  // In ISO-8859-1 the bytes E7 and E3 are "ç" and "ã", giving "ação". Sent again below without a
  // charset they do not form valid UTF-8, and each becomes one replacement character.
  latina.corpo = "a\xE7\xE3o";
  latina.tipo = "text/plain; charset=ISO-8859-1";
  servico->falhar("POST", agente->padrao("jobs/{id}/result"), latina);
  auto entrega = rodar(devolver_resultado(api, 1, resultado_falha_job("")));
  EXPECT_EQ(std::get<Recusado>(entrega).mensagem, "HTTP 422 — ação");
  latina.tipo = "text/plain";
  servico->falhar("POST", agente->padrao("jobs/{id}/result"), latina);
  entrega = rodar(devolver_resultado(api, 1, resultado_falha_job("")));
  EXPECT_EQ(std::get<Recusado>(entrega).mensagem, "HTTP 422 — a\uFFFD\uFFFDo");
}

TEST_F(ApiAgenteTeste, TempoTotalOuProgressoLimitamOPedido) {
  using namespace std::chrono_literals;
  // Two different limits, so the test can tell which one ended a call: 300 ms in total for the
  // heartbeat, and a window of 1 s without progress for the result post.
  api = criar_cliente_jobs(agente->base_url(), "tok-123", 300ms);
  api.progresso_resultado.janela = 1s;
  // Returns the time since its previous call and starts again. The bare calls below throw away the
  // time spent on setup.
  auto decorrido = [inicio = std::chrono::steady_clock::now()]() mutable {
    auto d = std::chrono::steady_clock::now() - inicio;
    inicio = std::chrono::steady_clock::now();
    return d;
  };

  // No reply within the limit: the total for the heartbeat, a second
  // without progress for the result.
  FalhaRota lenta;
  // Longer than both limits, so a call that returns well before 3 s was ended by the client and
  // not by a late reply.
  lenta.atraso = 3s;
  servico->falhar("POST", agente->padrao("heartbeat"), lenta);
  servico->falhar("POST", agente->padrao("jobs/{id}/result"), lenta);
  decorrido();
  auto batida = rodar(enviar_heartbeat(api));
  EXPECT_LT(decorrido(), 2s);
  ASSERT_FALSE(batida);
  EXPECT_TRUE(batida.error().mensagem.starts_with("falha no heartbeat: ")) << batida.error().mensagem;
  auto entrega = rodar(devolver_resultado(api, 8, resultado_falha_job("x")));
  const auto espera = decorrido();
  // The lower bound matters most: a result post that ended near 300 ms would mean the total limit
  // applies to it as well.
  EXPECT_GE(espera, 900ms);
  EXPECT_LT(espera, 2500ms);
  ASSERT_TRUE(std::holds_alternative<AguardaConexao>(entrega));
  EXPECT_TRUE(std::get<AguardaConexao>(entrega).mensagem.starts_with("falha ao devolver resultado: "));

  // A 2xx head in time whose body lags past the limit still counts.
  FalhaRota corpo_lento;
  corpo_lento.status = 200;
  corpo_lento.corpo = R"({"ok":true})";
  corpo_lento.pausa_no_corpo = 3s;
  servico->falhar("POST", agente->padrao("heartbeat"), corpo_lento);
  servico->falhar("POST", agente->padrao("jobs/{id}/result"), corpo_lento);
  decorrido();
  EXPECT_TRUE(rodar(enviar_heartbeat(api)));
  EXPECT_TRUE(std::holds_alternative<Entregue>(rodar(devolver_resultado(api, 8, resultado_falha_job("x")))));
  // Covers both calls together, so neither can have waited out the 3 s pause in the body.
  EXPECT_LT(decorrido(), 2s);

  // The agent's own setting.
  EXPECT_EQ(criar_cliente_jobs("http://x", "t").cliente->config().tempo_total, std::chrono::seconds(45));
  EXPECT_FALSE(criar_cliente_jobs("http://x", "t").cliente->config().user_agent);
}

}  // namespace
}  // namespace lexoria
