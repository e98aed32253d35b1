// The HTTP client against the stand-in service over loopback.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <httplib.h>

#include "base/http_cliente.h"
#include "base/processo.h"
#include "base/runtime.h"
#include "tests/support/servico_local.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::ClienteHttp;
using base::ConfigCliente;
using base::ParteMultipart;
using base::Requisicao;
using base::TipoErro;
using lexoria::teste::FalhaRota;
using lexoria::teste::OpcoesRota;
using lexoria::teste::PedidoRecebido;
using lexoria::teste::RespostaLocal;
using lexoria::teste::ServicoLocal;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A byte pattern that a shifted or repeated piece cannot reproduce.
char byte_em(std::uint64_t deslocamento) {
  // 251 is prime, so the factor 7 alone gives a cycle of 251 bytes that lines up with no
  // power-of-two buffer size. The shifted term adds one for each 8192 bytes, which tells blocks
  // apart: offset 36 gives 252 % 251 = 1, and offset 8192 gives 57345 % 251 = 117, where the
  // factor alone would give 116.
  return static_cast<char>((deslocamento * 7 + (deslocamento >> 13)) % 251);
}

// Builds a piece from its absolute offset, so a large body can be written, served and compared in
// chunks without being held whole.
std::string padrao(std::uint64_t deslocamento, std::size_t tamanho) {
  std::string s(tamanho, '\0');
  for (std::size_t i = 0; i < tamanho; ++i) s[i] = byte_em(deslocamento + i);
  return s;
}

// A directory of its own for each instance, deleted with its contents at the end of the scope. The
// process id keeps test processes running at once apart, and the shared counter does the same for
// instances within one process.
class PastaTemporaria {
 public:
  PastaTemporaria() {
    caminho_ = fs::temp_directory_path() /
               ("lexoria-http-test-" + std::to_string(::getpid()) + "-" +
                std::to_string(contador_++));
    fs::create_directories(caminho_);
  }
  ~PastaTemporaria() {
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(caminho_, ec);
  }
  fs::path operator/(const std::string& nome) const { return caminho_ / nome; }

 private:
  static inline std::atomic<int> contador_{0};
  fs::path caminho_;
};

// Where this process's open descriptor for `caminho` has read up to; -1 when
// no descriptor for it is open.
long long posicao_de_leitura(const fs::path& caminho) {
  // Relies on Linux's /proc: each entry of /proc/self/fd is a symlink to what the descriptor has
  // open, and fdinfo under the same number gives its current offset.
  std::error_code ec;
  for (const auto& entrada : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec_link;
    // A descriptor closed since it was listed yields an empty path here and is passed over like
    // sockets and other files.
    if (fs::read_symlink(entrada.path(), ec_link) != caminho) continue;
    std::ifstream info("/proc/self/fdinfo/" + entrada.path().filename().string());
    std::string chave;
    long long pos = -1;
    // Reads word by word until the key `pos:` and takes the number after it. If the descriptor has
    // closed by now, the stream fails at once and the search goes on with the next entry.
    while (info >> chave)
      if (chave == "pos:" && info >> pos) return pos;
  }
  return -1;
}

// Gives each test a running service with one route, `/eco`, that answers the method as JSON plus
// an `X-Eco` header. `cliente` has the default settings; tests that need a time limit, a user
// agent or redirects build a client of their own.
class ClienteHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ServicoLocal::iniciar();
    ASSERT_TRUE(s) << s.error().mensagem();
    servico = std::move(*s);
    servico->rota("GET", "/eco", [](const PedidoRecebido& p) {
      return RespostaLocal::json({{"metodo", p.metodo}})
          .com_cabecalho("X-Eco", "sim");
    });
  }

  std::unique_ptr<ServicoLocal> servico;
  ClienteHttp cliente;
};

TEST_F(ClienteHttpTest, AuthorizationEUserAgentSoQuandoPedidos) {
  ASSERT_TRUE(cliente.enviar(Requisicao::get(servico->url("/eco"))));
  ClienteHttp com_agente(ConfigCliente{.user_agent = "Lexoria-Helper-Drive/0.2.0"});
  ASSERT_TRUE(com_agente.enviar(
      Requisicao::get(servico->url("/eco")).com_token("tok-123")));

  // The journal keeps arrival order: entry 0 is from the default client, entry 1 from the one with
  // an agent and a token. The caller passes the bare token and the client adds the `Bearer`
  // prefix.
  auto diario = servico->diario("GET", "/eco");
  ASSERT_EQ(diario.size(), 2u);
  EXPECT_FALSE(diario[0].cabecalho("Authorization"));
  EXPECT_FALSE(diario[0].cabecalho("User-Agent"));
  EXPECT_EQ(diario[1].cabecalho("Authorization"), "Bearer tok-123");
  EXPECT_EQ(diario[1].cabecalho("User-Agent"), "Lexoria-Helper-Drive/0.2.0");
}

TEST_F(ClienteHttpTest, RespostaTrazStatusFraseCabecalhosECorpo) {
  servico->rota("GET", "/conflito", [](const PedidoRecebido&) {
    return RespostaLocal::texto("já existe", 409);
  });
  auto r = cliente.enviar(Requisicao::get(servico->url("/eco")));
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->exibir(), "200 OK");
  // The route sends `X-Eco`; asking for it in other letter cases checks that header lookup ignores
  // case.
  EXPECT_EQ(r->cabecalhos.obter("x-eco"), "sim");
  EXPECT_EQ(r->cabecalhos.obter("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(r->json().value()["metodo"], "GET");

  // A refusal is a reply, not a failure of the call.
  auto c = cliente.enviar(Requisicao::get(servico->url("/conflito")));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->sucesso());
  EXPECT_EQ(c->exibir(), "409 Conflict");
  EXPECT_EQ(c->corpo, "já existe");
  // Plain text does not parse as JSON, and `json` reports that through its result, so callers can
  // test it before use.
  EXPECT_FALSE(c->json());
}

TEST_F(ClienteHttpTest, CorpoJsonEConsultaCodificada) {
  servico->rota("PATCH", "/nodes", [](const PedidoRecebido& p) {
    return RespostaLocal::json(p.json(), 201);
  });
  // Starts from a GET for its URL and then swaps the method, which is how a request with no
  // factory used here, such as PATCH, is built.
  auto req = Requisicao::get(servico->url("/nodes"));
  req.metodo = "PATCH";
  // The value holds characters that mean something in a query: a raw `&` would cut it in two and a
  // raw `+` could be read as a space. It must arrive exactly as written.
  req.consulta = {{"path", "Clientes/Ação & Cia/a+b.pdf"}, {"n", "1"}};
  req.com_json({{"nome", "relatório"}, {"tamanho", 3}});
  auto r = cliente.enviar(req);
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->status, 201);

  auto diario = servico->diario("PATCH", "/nodes");
  ASSERT_EQ(diario.size(), 1u);
  EXPECT_EQ(diario[0].valor_consulta("path"), "Clientes/Ação & Cia/a+b.pdf");
  EXPECT_EQ(diario[0].valor_consulta("n"), "1");
  EXPECT_EQ(diario[0].cabecalho("Content-Type"), "application/json");
  // Compares the raw text, so compact output and UTF-8 left unescaped are both part of what is
  // checked.
  EXPECT_EQ(diario[0].corpo, R"({"nome":"relatório","tamanho":3})");
}

TEST_F(ClienteHttpTest, ServicoExigeOTokenPortadorSalvoEmRotasPublicas) {
  // `publica` exempts this route from the token check that is switched on next for the service.
  servico->rota("POST", "/pair/redeem",
                [](const PedidoRecebido&) { return RespostaLocal::json({}); },
                OpcoesRota{.publica = true});
  servico->exigir_token("segredo");
  struct Caso {
    std::string caminho;
    std::optional<std::string> token;
    int status;
  };
  // A missing token and a wrong one must both give 401, while the public route answers with no
  // token at all.
  const Caso casos[] = {
      {"/eco", std::nullopt, 401},
      {"/eco", "outro", 401},
      {"/eco", "segredo", 200},
      {"/pair/redeem", std::nullopt, 200},
  };
  for (const auto& c : casos) {
    auto req = Requisicao::get(servico->url(c.caminho));
    if (c.caminho == "/pair/redeem") req.metodo = "POST";
    req.token = c.token;
    auto r = cliente.enviar(req);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(r->status, c.status) << c.caminho << " " << c.token.value_or("-");
  }
}

TEST_F(ClienteHttpTest, FalhasRoteirizadas) {
  // `vezes = 1` spends the fault on the first request, so the second one reaches the route's own
  // handler.
  servico->falhar("GET", "/eco",
                  {.status = 503, .corpo = "manutenção", .tipo = "text/plain",
                   .vezes = 1});
  auto r = cliente.enviar(Requisicao::get(servico->url("/eco")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->corpo, "manutenção");
  // Used up: the route answers again.
  r = cliente.enviar(Requisicao::get(servico->url("/eco")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // Dropping the connection leaves no status to report, so the call itself fails, and as
  // transient, unlike the 503 above, which is a reply.
  servico->falhar("GET", "/eco", {.derrubar = true});
  r = cliente.enviar(Requisicao::get(servico->url("/eco")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().e(TipoErro::transitorio)) << r.error().mensagem();

  servico->limpar_falhas();
  EXPECT_TRUE(cliente.enviar(Requisicao::get(servico->url("/eco"))));
  // The 503, the 200, the dropped call and the last one make four: requests that met a fault are
  // journaled too.
  EXPECT_EQ(servico->diario("GET", "/eco").size(), 4u);
}

TEST_F(ClienteHttpTest, TempoTotalEsgotadoContraRotaAtrasada) {
  // The delay is far beyond the 200 ms limits, and both calls below depend on it still being in
  // force.
  servico->falhar("GET", "/eco", {.atraso = 10s});
  auto req = Requisicao::get(servico->url("/eco"));
  req.tempo_total = 200ms;
  auto r = cliente.enviar(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().e(TipoErro::tempo_esgotado)) << r.error().mensagem();

  // The client's own limit applies when the request sets none.
  ClienteHttp limitado(ConfigCliente{.tempo_total = 200ms});
  r = limitado.enviar(Requisicao::get(servico->url("/eco")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().e(TipoErro::tempo_esgotado));
}

// With `parar_na_cabeca_2xx` the call succeeds as soon as the head of a 2xx arrives and leaves the
// body out. Other statuses are still read to the end, so a body that breaks off fails them.
TEST_F(ClienteHttpTest, ParadaNaCabecaSoDeUmDoisXx) {
  struct Caso {
    const char* nome;
    FalhaRota falha;
    bool parar;
    int status;  // 0: the call fails
    std::string corpo;
  };
  // In the second case the body would be "tarde" but an empty one is expected, since the call must
  // return before the 3 s pause ends.
  const Caso casos[] = {
      {"2xx cujo corpo cai", {.status = 200, .derrubar = true}, true, 200, ""},
      {"2xx cujo corpo tarda", {.status = 201, .corpo = "tarde", .pausa_no_corpo = 3s}, true, 201, ""},
      {"sem a parada o corpo que cai falha", {.status = 200, .derrubar = true}, false, 0, ""},
      {"outro status que cai falha", {.status = 500, .derrubar = true}, true, 0, ""},
      {"outro status é lido inteiro", {.status = 409, .corpo = "conflito"}, true, 409, "conflito"},
  };
  // One second is less than the 3 s pause, so waiting for that body would time out instead of
  // giving 201.
  ClienteHttp limitado(ConfigCliente{.tempo_total = 1s});
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    servico->falhar("GET", "/eco", c.falha);
    auto req = Requisicao::get(servico->url("/eco"));
    req.parar_na_cabeca_2xx = c.parar;
    const auto inicio = std::chrono::steady_clock::now();
    auto r = limitado.enviar(req);
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
    if (c.status == 0) {
      // A failed call has no reply to inspect, so the case ends here.
      ASSERT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->corpo, c.corpo);
  }
}

TEST_F(ClienteHttpTest, ProgressoMinimoNoLugarDoTempoTotal) {
  servico->rota("POST", "/lento", [](const PedidoRecebido& p) {
    return RespostaLocal::json({{"recebidos", p.tamanho_corpo}});
  });
  // At 100 KiB a second the 300 KiB body takes about 3 s, three times the client's total limit.
  // The upload can only finish if the minimum progress set below replaces that limit.
  servico->limitar_entrada("POST", "/lento", 100 * 1024);
  ClienteHttp limitado(ConfigCliente{.tempo_total = 1s});
  auto req = Requisicao::post(servico->url("/lento"));
  req.corpo = std::string(300 * 1024, 'x');
  // Asks for at least 4096 bytes over a window of one second, which the throttled upload exceeds
  // about 25 times over.
  req.progresso_minimo = Requisicao::ProgressoMinimo{4096, 1s};

  // Steady but slow: past the total, yet it goes on while bytes move.
  auto r = limitado.enviar(req);
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->json()->at("recebidos"), 300 * 1024);

  // A stall is abandoned after one window. (libcurl's speed is an average
  // over the last seconds, so a short body keeps an earlier burst out.)
  servico->falhar("POST", "/lento", {.atraso = 10s});
  req.corpo = "x";
  const auto inicio = std::chrono::steady_clock::now();
  r = limitado.enviar(req);
  // One window is 1 s, so 4 s leaves slack for the averaging and is still well short of the 10 s
  // delay.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 4s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().e(TipoErro::tempo_esgotado)) << r.error().mensagem();
}

TEST_F(ClienteHttpTest, CancelarInterrompeAChamada) {
  servico->falhar("GET", "/eco", {.atraso = 10s});
  std::atomic<bool> cancelar{false};
  auto req = Requisicao::get(servico->url("/eco"));
  // The request holds a pointer to the flag, so the flag must outlive the call.
  req.cancelar = &cancelar;
  // Declared after the flag, the thread is destroyed first, and `jthread` joins on destruction, so
  // it cannot write to a dead flag. The error must be `cancelado`, not a timeout.
  std::jthread cancelador([&] {
    std::this_thread::sleep_for(100ms);
    cancelar = true;
  });
  auto r = cliente.enviar(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().e(TipoErro::cancelado)) << r.error().mensagem();
}

TEST_F(ClienteHttpTest, FormasAssincronasDevolvemOMesmo) {
  PastaTemporaria pasta;
  base::Runtime runtime;
  // The coroutine reaches its captures through the lambda object, so the lambda is kept in a named
  // variable that lives until `bloquear_em` returns.
  auto tarefa = [&]() -> base::Tarefa<std::pair<int, std::uint64_t>> {
    auto r = co_await cliente.enviar_async(Requisicao::get(servico->url("/eco")));
    auto d = co_await cliente.baixar_para_arquivo_async(
        Requisicao::get(servico->url("/eco")), pasta / "eco.json");
    // The ASSERT macros contain a plain `return`, which a coroutine does not allow, so failures
    // travel out as -1 and 0 and are checked outside.
    co_return std::pair{r ? r->status : -1, d ? d->bytes : 0};
  };
  auto [status, bytes] = runtime.bloquear_em(tarefa());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(bytes, fs::file_size(pasta / "eco.json"));
  EXPECT_GT(bytes, 0u);
}

TEST_F(ClienteHttpTest, ConexaoRecusadaETransitoria) {
  // The URL is taken while the service is up. After `parar` nothing listens on that port and the
  // connection is refused.
  std::string url = servico->url("/eco");
  servico->parar();
  auto r = cliente.enviar(Requisicao::get(url));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().e(TipoErro::transitorio)) << r.error().mensagem();
}

TEST_F(ClienteHttpTest, RedirecionamentoSoESeguidoQuandoPedido) {
  servico->rota("GET", "/velho", [this](const PedidoRecebido&) {
    return RespostaLocal::texto("", 302).com_cabecalho("Location",
                                                       servico->url("/eco"));
  });
  auto r = cliente.enviar(Requisicao::get(servico->url("/velho")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  // The empty journal shows that no second request was made, which the 302 alone would not prove.
  EXPECT_TRUE(servico->diario("GET", "/eco").empty());

  ClienteHttp seguidor(ConfigCliente{.seguir_redirecionamentos = true});
  r = seguidor.enviar(Requisicao::get(servico->url("/velho")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // `X-Eco` is set by the target route, so it shows that the headers are those of the final reply
  // and not of the 302.
  EXPECT_EQ(r->cabecalhos.obter("X-Eco"), "sim");
}

// A certificate nobody vouches for is refused before any request is sent,
// so a bearer token never reaches an impostor.
TEST(ClienteHttpTls, CertificadoNaoConfiavelERecusado) {
  PastaTemporaria pasta;
  auto chave = pasta / "chave.pem", certificado = pasta / "cert.pem";
  // Makes a self-signed certificate whose subjectAltName matches the address used below, so the
  // refusal is due to the missing trust and not to a name mismatch.
  auto openssl = base::executar(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
       chave.string(), "-out", certificado.string(), "-days", "1", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  if (!openssl || !openssl->sucesso()) GTEST_SKIP() << "openssl not available";

  httplib::SSLServer servidor(certificado.c_str(), chave.c_str());
  ASSERT_TRUE(servidor.is_valid());
  // Atomic because the handler runs on the server's threads while the test reads the count on its
  // own.
  std::atomic<int> atendidos{0};
  servidor.Get("/eco", [&](const httplib::Request&, httplib::Response& res) {
    ++atendidos;
    res.set_content("ok", "text/plain");
  });
  // Binding before the thread starts makes the port known to the test and lets a failed bind end
  // it while there is no thread to join.
  int porta = servidor.bind_to_any_port("127.0.0.1");
  ASSERT_GT(porta, 0);
  std::thread thread([&] { servidor.listen_after_bind(); });
  while (!servidor.is_running()) std::this_thread::sleep_for(1ms);

  ClienteHttp cliente;
  auto r = cliente.enviar(
      Requisicao::get("https://127.0.0.1:" + std::to_string(porta) + "/eco")
          .com_token("segredo"));
  // The server is stopped and the thread joined before the result is asserted: a fatal assertion
  // returns at once, and destroying a `std::thread` that is still joinable ends the process.
  servidor.stop();
  thread.join();
  ASSERT_FALSE(r);
  // The error text may reach a log, so it must not carry the token.
  EXPECT_EQ(r.error().mensagem().find("segredo"), std::string::npos);
  EXPECT_EQ(atendidos.load(), 0);
}

TEST_F(ClienteHttpTest, QuebraDeLinhaEmCabecalhoOuTokenNaoSaiNaRede) {
  // Sent as it is, the line break would end the Authorization header and turn the rest into a
  // header of its own. The call must fail instead.
  auto req = Requisicao::get(servico->url("/eco")).com_token("a\r\nX-Injetado: 1");
  auto r = cliente.enviar(req);
  ASSERT_FALSE(r);
  // The message must not repeat the rejected value, which is a token here.
  EXPECT_EQ(r.error().mensagem().find("X-Injetado"), std::string::npos);
  // A lone line feed in an ordinary header value is refused just like the CR LF pair in the token.
  auto req2 = Requisicao::get(servico->url("/eco")).com_cabecalho("If-Match", "x\ny");
  EXPECT_FALSE(cliente.enviar(req2));
  EXPECT_TRUE(servico->diario().empty());
}

TEST_F(ClienteHttpTest, MultipartComPartesEmOrdem) {
  PastaTemporaria pasta;
  fs::path arquivo = pasta / "relatório.pdf";
  std::ofstream(arquivo, std::ios::binary) << padrao(0, 10000);
  servico->rota("POST", "/upload",
                [](const PedidoRecebido&) { return RespostaLocal::json({}); });

  auto req = Requisicao::post(servico->url("/upload")).com_token("t");
  // The first part is empty on purpose: it must still be sent, since for this field an empty value
  // differs from a missing one. The file sits between text parts to check that the order holds.
  req.partes = {ParteMultipart::texto("path", ""),
                ParteMultipart::texto("name", "relatório.pdf"),
                ParteMultipart::de_arquivo("file", arquivo, "relatório.pdf",
                                           "application/pdf"),
                ParteMultipart::texto("if_match", "\"e1\"")};
  auto r = cliente.enviar(req);
  ASSERT_TRUE(r) << r.error().mensagem();
  ASSERT_EQ(r->status, 200);

  auto pedido = servico->diario("POST", "/upload").at(0);
  ASSERT_EQ(pedido.partes.size(), 4u);
  EXPECT_EQ(pedido.partes[0].nome, "path");
  EXPECT_EQ(pedido.partes[0].bytes, "");
  EXPECT_EQ(pedido.partes[1].bytes, "relatório.pdf");
  EXPECT_EQ(pedido.partes[2].nome, "file");
  EXPECT_EQ(pedido.partes[2].nome_arquivo, "relatório.pdf");
  EXPECT_EQ(pedido.partes[2].tipo_conteudo, "application/pdf");
  EXPECT_EQ(pedido.partes[2].bytes, padrao(0, 10000));
  EXPECT_EQ(pedido.partes[3].nome, "if_match");
  EXPECT_EQ(pedido.partes[3].bytes, "\"e1\"");

  // The file is looked for when the request is sent. The call fails naming the missing file, and
  // the journal still holds just the first upload.
  req.partes[2].arquivo = pasta / "sumiu.bin";
  r = cliente.enviar(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().mensagem().find("sumiu.bin"), std::string::npos);
  EXPECT_EQ(servico->diario("POST", "/upload").size(), 1u);
}

// 50 MiB up: the client reads the file as the bytes go out, never far ahead
// of what the service has received, and the service keeps no copy.
TEST_F(ClienteHttpTest, Upload50MiBLidoAosPoucos) {
  constexpr std::uint64_t kTamanho = 50 * kMiB;
  PastaTemporaria pasta;
  fs::path arquivo = pasta / "grande.bin";
  {
    // Written 1 MiB at a time to keep the pattern out of memory. The enclosing block closes the
    // stream before the upload, which flushes it and leaves no writing descriptor that
    // `posicao_de_leitura` could take for the client's.
    std::ofstream saida(arquivo, std::ios::binary);
    for (std::uint64_t d = 0; d < kTamanho; d += kMiB) saida << padrao(d, kMiB);
  }
  std::atomic<long long> maior_adiantamento{0};
  std::atomic<std::uint64_t> proxima_medida{0};
  std::atomic<int> leitor_visto{0};  // file still open, mid-read
  servico->rota(
      "POST", "/upload",
      [](const PedidoRecebido&) { return RespostaLocal::json({}); },
      OpcoesRota{.guardar_corpo = false, .ao_receber = [&](std::uint64_t n) {
                   // Measures about once per MiB received: after a measure at 5 MiB the next waits
                   // for 6 MiB, so /proc is not scanned for each small piece.
                   if (n < proxima_medida) return;
                   proxima_medida = n + kMiB;
                   // Client and service share this process, so the client's own descriptor is
                   // visible here. Its offset minus `n` is the lead: 12 MiB read with 10 MiB
                   // received gives 2 MiB.
                   long long pos = posicao_de_leitura(arquivo);
                   if (pos >= 0) ++leitor_visto;
                   if (pos >= 0)
                     maior_adiantamento =
                         std::max<long long>(maior_adiantamento,
                                             pos - static_cast<long long>(n));
                 }});

  auto req = Requisicao::post(servico->url("/upload"));
  req.partes = {ParteMultipart::texto("name", "grande.bin"),
                ParteMultipart::de_arquivo("file", arquivo, "grande.bin",
                                           "application/octet-stream")};
  auto r = cliente.enviar(req);
  ASSERT_TRUE(r) << r.error().mensagem();
  ASSERT_EQ(r->status, 200);

  auto pedido = servico->diario("POST", "/upload").at(0);
  ASSERT_EQ(pedido.partes.size(), 2u);
  // With `guardar_corpo` off the service counts the bytes of a part but keeps none, so the size is
  // right while `bytes` stays empty.
  EXPECT_EQ(pedido.partes[1].tamanho, kTamanho);
  EXPECT_TRUE(pedido.partes[1].bytes.empty());
  // A client that read the file whole and closed it would never be seen.
  EXPECT_GT(leitor_visto.load(), 40);
  // Socket buffers hold a few MiB; reading the whole file first would put
  // the client 50 MiB ahead.
  EXPECT_LT(maior_adiantamento.load(), static_cast<long long>(16 * kMiB));
}

// 50 MiB down: the service only produces the next piece once the file on
// disk has nearly caught up, so a client that buffered the body in memory
// would stall it.
TEST_F(ClienteHttpTest, Download50MiBGravadoAosPoucos) {
  constexpr std::uint64_t kTamanho = 50 * kMiB;
  PastaTemporaria pasta;
  fs::path destino = pasta / "baixado.bin";
  std::atomic<bool> ficou_para_tras{false};
  servico->rota("GET", "/files/{id}/content", [&](const PedidoRecebido&) {
    return RespostaLocal::gerada(kTamanho, [&](std::uint64_t d, std::size_t max) {
      // The first 16 MiB go out freely. Beyond that a piece waits until the file is at most 16 MiB
      // behind: at offset 20 MiB it must already hold 4 MiB.
      if (d > 16 * kMiB) {
        auto limite = std::chrono::steady_clock::now() + 10s;
        std::error_code ec;
        while (!(fs::exists(destino, ec) &&
                 fs::file_size(destino, ec) + 16 * kMiB >= d)) {
          // Gives up after 10 s, so a client that keeps the body in memory ends in a failed check
          // on `ficou_para_tras` and not in a test that hangs.
          if (std::chrono::steady_clock::now() > limite) {
            ficou_para_tras = true;
            break;
          }
          std::this_thread::sleep_for(1ms);
        }
      }
      // Cuts the last piece to what is left, so the body ends exactly at `kTamanho`.
      return padrao(d, std::min<std::uint64_t>(max, kTamanho - d));
    });
  });

  std::uint64_t ultimo = 0;
  std::optional<std::uint64_t> anunciado;
  base::OpcoesDownload opcoes{
      .ao_receber = [&](std::uint64_t n, std::optional<std::uint64_t> total) {
        ultimo = n;
        anunciado = total;
      }};
  auto r = cliente.baixar_para_arquivo(
      Requisicao::get(servico->url("/files/a%20b%2F%C3%A7/content")), destino,
      opcoes);
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_TRUE(r->sucesso());
  EXPECT_EQ(r->bytes, kTamanho);
  EXPECT_EQ(r->cabeca.tamanho, kTamanho);
  EXPECT_EQ(anunciado, kTamanho);
  EXPECT_EQ(ultimo, kTamanho);
  EXPECT_FALSE(ficou_para_tras);
  // The encoded slash must not split the path: the id is matched as one segment and decoded
  // afterwards.
  EXPECT_EQ(servico->diario().at(0).parametros.at("id"), "a b/ç");

  ASSERT_EQ(fs::file_size(destino), kTamanho);
  std::ifstream entrada(destino, std::ios::binary);
  std::string pedaco(kMiB, '\0');
  // Compares piece by piece with a 1 MiB buffer and stops at the first difference, giving its
  // offset.
  for (std::uint64_t d = 0; d < kTamanho; d += kMiB) {
    entrada.read(pedaco.data(), kMiB);
    ASSERT_EQ(pedaco, padrao(d, kMiB)) << "at offset " << d;
  }
}

TEST_F(ClienteHttpTest, DownloadRecusadoNaoCriaArquivo) {
  PastaTemporaria pasta;
  fs::path destino = pasta / "nada.bin";
  servico->rota("GET", "/conteudo", [](const PedidoRecebido&) {
    return RespostaLocal::texto("x", 200);
  });
  // A refusal is still a successful call that carries the status, but its body must not be
  // written: no file may appear at the destination.
  for (int status : {401, 404, 500}) {
    servico->falhar("GET", "/conteudo", {.status = status, .corpo = "não"});
    auto r = cliente.baixar_para_arquivo(
        Requisicao::get(servico->url("/conteudo")), destino);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(r->cabeca.status, status);
    EXPECT_EQ(r->bytes, 0u);
    EXPECT_FALSE(fs::exists(destino));
  }

  // An empty 2xx body still makes the (empty) file.
  servico->rota("GET", "/vazio", [](const PedidoRecebido&) {
    return RespostaLocal::texto("", 200);
  });
  // The refusals above left `destino` absent, so its existence afterwards is the work of this
  // download.
  auto r = cliente.baixar_para_arquivo(Requisicao::get(servico->url("/vazio")),
                                       destino);
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_TRUE(fs::exists(destino));
  EXPECT_EQ(fs::file_size(destino), 0u);
}

TEST_F(ClienteHttpTest, DownloadFalhaAlemDoLimiteOuSemPasta) {
  PastaTemporaria pasta;
  servico->rota("GET", "/conteudo", [](const PedidoRecebido&) {
    return RespostaLocal::texto(std::string(100000, 'x'), 200);
  });
  // The body has 100000 bytes against a limit of 1000, so the download fails as a call even though
  // the status is 200.
  auto r = cliente.baixar_para_arquivo(Requisicao::get(servico->url("/conteudo")),
                                       pasta / "a.bin",
                                       {.limite_bytes = 1000});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().mensagem().find("larger than 1000 bytes"),
            std::string::npos)
      << r.error().cadeia();

  // The parent folder does not exist and is not created for the caller; the error must name the
  // full path that could not be opened.
  fs::path sem_pasta = pasta / "nao-existe" / "b.bin";
  r = cliente.baixar_para_arquivo(Requisicao::get(servico->url("/conteudo")),
                                  sem_pasta);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().cadeia().find("create download " + sem_pasta.string()),
            std::string::npos)
      << r.error().cadeia();
}

}  // namespace
