// jobs_bench [jobs] [round-trips]
//
// 1. `jobs` court jobs (default 100; 0 skips this part) through the work
//    loop, pulled from the stand-in service and run in one headless
//    Chromium against a one-page portal. Every tab operation and brake
//    command is timed, so the agent's own time per job is the wall time
//    minus the time spent waiting for the browser; the loop's 15 s pause is
//    left out.
// 2. `round-trips` Runtime.evaluate commands (default 1000) on one tab,
//    through our DevTools client, through a minimal asynchronous WebSocket
//    client on the same runtime and through a minimal synchronous one on a
//    thread of its own, each on a connection and a session of its own with
//    no domain enabled, interleaved in rounds.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <httplib.h>

#include "base/runtime.h"
#include "src/jobs/executar_job.h"
#include "src/jobs/laco.h"
#include "src/navegador/chrome.h"
#include "src/navegador/freio.h"
#include "tests/support/agente_api.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Json = nlohmann::json;
using Relogio = std::chrono::steady_clock;
using lexoria::SessaoChrome;

double ms(Relogio::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The loop's pause between cycles, skipped.
class SemPausa : public base::Dormidor {
 public:
  base::Tarefa<void> dormir(base::Duracao) override {
    co_await base::dormidor_real().dormir(base::Duracao::zero());
  }
};

// Sums the time spent awaiting the browser.
struct Cronometro {
  std::mutex mutex;
  Relogio::duration total{};  // guarded by mutex
  std::uint64_t comandos = 0;  // guarded by mutex
  void somar(Relogio::duration d) {
    std::lock_guard trava(mutex);
    total += d;
    ++comandos;
  }
};

template <class T>
base::Tarefa<T> cronometrar(Cronometro& c, base::Tarefa<T> t) {
  const auto inicio = Relogio::now();
  T r = co_await std::move(t);
  c.somar(Relogio::now() - inicio);
  co_return r;
}

class AbaCronometrada : public lexoria::OperacoesAba {
 public:
  AbaCronometrada(std::shared_ptr<lexoria::OperacoesAba> aba, Cronometro& c) : aba_(std::move(aba)), c_(c) {}
  lexoria::Tarefa<base::Resultado<void>> navegar(std::string url) override {
    return cronometrar(c_, aba_->navegar(std::move(url)));
  }
  lexoria::Tarefa<base::Resultado<lexoria::Elemento>> buscar_elemento(std::string s) override {
    return cronometrar(c_, aba_->buscar_elemento(std::move(s)));
  }
  lexoria::Tarefa<lexoria::ResultadoPasso> clicar(const lexoria::Elemento& e,
                                                  const lexoria::Interdicoes& regras) override {
    return cronometrar(c_, aba_->clicar(e, regras));
  }
  lexoria::Tarefa<base::Resultado<void>> focar(const lexoria::Elemento& e) override {
    return cronometrar(c_, aba_->focar(e));
  }
  lexoria::Tarefa<base::Resultado<void>> inserir_texto(std::string t) override {
    return cronometrar(c_, aba_->inserir_texto(std::move(t)));
  }
  lexoria::Tarefa<base::Resultado<Json>> avaliar(std::string s) override {
    return cronometrar(c_, aba_->avaliar(std::move(s)));
  }

 private:
  std::shared_ptr<lexoria::OperacoesAba> aba_;
  Cronometro& c_;
};

std::vector<std::string> argumentos_headless() {
  return {"--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
          "--disable-component-update", "--disable-sync", "--disable-extensions"};
}

int parte_jobs(int quantos, const std::filesystem::path& perfis) {
  httplib::Server portal;
  portal.set_tcp_nodelay(true);
  portal.Get("/processo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<!doctype html><meta charset=utf-8><title>p</title><p id=numero>" +
                        req.get_param_value("numero") + "</p>",
                    "text/html; charset=utf-8");
  });
  const int porta = portal.bind_to_any_port("127.0.0.1");
  std::thread servidor([&] { portal.listen_after_bind(); });
  while (!portal.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto servico = lexoria::teste::ServicoLocal::iniciar();
  if (!servico) {
    fmt::print(stderr, "stand-in service: {}\n", servico.error().mensagem());
    return 1;
  }
  auto agente = lexoria::teste::AgenteApiLocal::instalar(**servico);
  const Json playbook = {
      {"tribunal", "BENCH"},
      {"versao", 1},
      {"fluxos",
       {{"abrir_processo",
         Json::array({{{"acao", "navegar"}, {"url", "{{base_url}}/processo?numero={{cnj}}"}, {"espera", "#numero"}},
                      {{"acao", "extrair"}, {"seletor", "#numero"}, {"destino", "numero_cnj"}}})}}},
      {"interdicoes", {{"nunca_url", Json::array({"/excluir"})}}}};
  agente->definir_playbook("BENCH", playbook.dump());
  for (int i = 0; i < quantos; ++i) {
    agente->enfileirar({{"id", i + 1},
                        {"tipo", "consulta"},
                        {"tribunal_codigo", "BENCH"},
                        {"payload",
                         {{"numero_cnj", fmt::format("{:020}", i)},
                          {"base_url", fmt::format("http://127.0.0.1:{}", porta)}}}});
  }

  Cronometro navegador;
  SemPausa sem_pausa;
  std::atomic<int> jobs_rodados{0};
  Relogio::time_point primeiro_job{};
  lexoria::AmbienteLaco ambiente;
  ambiente.dormidor = &sem_pausa;
  ambiente.imprimir = [](std::string_view linha) { fmt::print(stderr, "{}\n", linha); };
  ambiente.executar = [&](const lexoria::ApiAgente& api, lexoria::RegistroSessoes& registro,
                          const lexoria::JobRemoto& job) -> base::Tarefa<lexoria::SaidaJob> {
    lexoria::GanchosJob g;
    g.operacoes = [&](const SessaoChrome& s) {
      return std::make_shared<AbaCronometrada>(lexoria::operacoes_da_aba(s.aba), navegador);
    };
    g.aplicar_freio = [&](const SessaoChrome& s, const std::vector<std::string>& v)
        -> base::Tarefa<base::Resultado<void>> {
      co_return co_await cronometrar(navegador, lexoria::aplicar_freio_de_rede(*s.aba, v));
    };
    // The Chrome start is the browser's time, and happens once.
    g.subir_chrome = [&](std::filesystem::path p) -> base::Tarefa<base::Resultado<SessaoChrome>> {
      auto r = co_await lexoria::subir_chrome(std::move(p));
      primeiro_job = Relogio::now();
      co_return r;
    };
    auto saida = co_await lexoria::executar_job(api, registro, job, g);
    if (!saida || !saida->ok) {
      fmt::print(stderr, "job {} falhou: {}\n", job.id,
                 saida ? saida->erro.value_or("") : saida.error());
    }
    ++jobs_rodados;
    co_return saida;
  };
  lexoria::definir_ganchos_teste_chrome(lexoria::GanchosTesteChrome{argumentos_headless(), {}});

  base::Runtime runtime(2);
  auto fim = asio::co_spawn(
      runtime.executor(),
      lexoria::laco_de_trabalho(lexoria::criar_cliente_jobs(agente->base_url(), "bench"), perfis,
                                lexoria::ambiente_real(ambiente)),
      asio::use_future);
  while (agente->entregas().size() < static_cast<std::size_t>(quantos)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto parede = Relogio::now() - primeiro_job;
  agente->revogar();
  fim.wait();

  int ok = 0;
  for (const auto& e : agente->entregas()) ok += e.json().value("ok", false);
  const double total = ms(parede), browser = ms(navegador.total);
  fmt::print("jobs: {} run through the loop, {} ok\n", quantos, ok);
  fmt::print("  wall time after the Chrome start: {:.1f} ms ({:.2f} ms per job)\n", total, total / quantos);
  fmt::print("  awaiting Chromium: {:.1f} ms over {} tab operations and brake commands\n", browser,
             navegador.comandos);
  fmt::print("  agent's own time: {:.2f} ms per job (heartbeat, pull, post and runner)\n",
             (total - browser) / quantos);
  servico->get()->parar();
  portal.stop();
  servidor.join();
  return ok == quantos ? 0 : 1;
}

// The browser endpoint the launch left in the profile.
std::optional<std::pair<std::string, std::string>> endpoint(const std::filesystem::path& perfil) {
  std::ifstream in(perfil / "DevToolsActivePort");
  std::string porta, caminho;
  if (!std::getline(in, porta) || !std::getline(in, caminho)) return std::nullopt;
  return std::pair{porta, caminho};
}

// This process's CPU time (every thread), in microseconds.
double lido_cpu_us() {
  rusage uso{};
  ::getrusage(RUSAGE_SELF, &uso);
  return static_cast<double>(uso.ru_utime.tv_sec + uso.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(uso.ru_utime.tv_usec + uso.ru_stime.tv_usec);
}

// How many times this process's threads have been switched out.
long trocas_de_fio() {
  long total = 0;
  for (const auto& fio : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(fio.path() / "status");
    std::string linha;
    while (std::getline(in, linha)) {
      if (linha.starts_with("voluntary_ctxt_switches:") ||
          linha.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::atol(linha.c_str() + linha.find(':') + 1);
      }
    }
  }
  return total;
}

// Wall time, CPU time and thread switches of a series of round trips.
struct Medida {
  std::vector<double> us_por_ida;  // one per round
  double cpu_us = 0;
  long trocas = 0;
  long idas = 0;

  template <class F>
  void medir(int n, F&& corpo) {
    const long t0 = trocas_de_fio();
    const double c0 = lido_cpu_us();
    const auto inicio = Relogio::now();
    corpo(n);
    us_por_ida.push_back(ms(Relogio::now() - inicio) * 1000 / n);
    cpu_us += lido_cpu_us() - c0;
    trocas += trocas_de_fio() - t0;
    idas += n;
  }
};

// A raw synchronous client: one socket, one command at a time, events skipped.
class ClienteCru {
 public:
  ClienteCru(const std::string& porta, const std::string& caminho) : ws_(io_) {
    asio::ip::tcp::resolver r(io_);
    asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", porta));
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.read_message_max(std::size_t{64} << 20);
    ws_.handshake("127.0.0.1:" + porta, caminho);
  }
  Json comando(const std::string& metodo, Json parametros, const std::string& sessao = {}) {
    Json m = {{"id", ++id_}, {"method", metodo}, {"params", std::move(parametros)}};
    if (!sessao.empty()) m["sessionId"] = sessao;
    ws_.write(asio::buffer(m.dump()));
    for (;;) {
      beast::flat_buffer b;
      ws_.read(b);
      Json r = Json::parse(beast::buffers_to_string(b.data()));
      if (r.value("id", -1) == id_) return r;
    }
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
  int id_ = 0;
};

// A minimal asynchronous client on the runtime: one coroutine writes a
// command and reads until its reply, with no routing, no time limit and no
// other task sharing the socket. What it takes over the synchronous client
// is the runtime's own cost, which any client on it pays.
class ClienteAssincrono {
 public:
  ClienteAssincrono(asio::any_io_executor executor, const std::string& porta,
                    const std::string& caminho)
      : ws_(executor) {
    asio::ip::tcp::resolver r(executor);
    asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", porta));
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.read_message_max(std::size_t{64} << 20);
    ws_.handshake("127.0.0.1:" + porta, caminho);
  }
  // Attaches a session of its own (a session belongs to the connection that
  // attached it); before the runtime touches the socket.
  std::string anexar(const Json& anexo) {
    Json m = {{"id", ++id_}, {"method", "Target.attachToTarget"}, {"params", anexo}};
    ws_.write(asio::buffer(m.dump()));
    for (;;) {
      beast::flat_buffer b;
      ws_.read(b);
      Json r = Json::parse(beast::buffers_to_string(b.data()));
      if (r.value("id", -1) == id_) return r["result"]["sessionId"];
    }
  }
  // n commands, one after another; how many got no reply of their own.
  base::Tarefa<int> comandos(int n, std::string metodo, Json parametros, std::string sessao) {
    int erros = 0;
    beast::flat_buffer b;
    for (int i = 0; i < n; ++i) {
      Json m = {{"id", ++id_}, {"method", metodo}, {"params", parametros}, {"sessionId", sessao}};
      const std::string texto = m.dump();
      co_await ws_.async_write(asio::buffer(texto), asio::use_awaitable);
      for (;;) {
        b.clear();
        co_await ws_.async_read(b, asio::use_awaitable);
        Json r = Json::parse(beast::buffers_to_string(b.data()));
        if (r.value("id", -1) != id_) continue;
        erros += !r.contains("result");
        break;
      }
    }
    co_return erros;
  }

 private:
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
  int id_ = 0;
};

int parte_ida_e_volta(int quantas, const std::filesystem::path& perfis, int fios) {
  lexoria::definir_ganchos_teste_chrome(lexoria::GanchosTesteChrome{argumentos_headless(), {}});
  base::Runtime runtime(fios);
  const auto perfil = perfis / "ida-e-volta";
  auto sessao = asio::co_spawn(runtime.executor(), lexoria::subir_chrome(perfil), asio::use_future).get();
  if (!sessao) {
    fmt::print(stderr, "Chrome: {}\n", sessao.error().mensagem());
    return 1;
  }
  auto ponto = endpoint(perfil);
  if (!ponto) {
    fmt::print(stderr, "no DevToolsActivePort in {}\n", perfil.string());
    return 1;
  }
  ClienteCru cru(ponto->first, ponto->second);
  const Json anexo = {{"targetId", sessao->aba->id_alvo()}, {"flatten", true}};
  const std::string id_sessao = cru.comando("Target.attachToTarget", anexo)["result"]["sessionId"];
  ClienteAssincrono assincrono(runtime.executor(), ponto->first, ponto->second);
  const std::string sessao_assincrona = assincrono.anexar(anexo);
  const Json avaliar = {{"expression", "1 + 1"}, {"returnByValue", true}};

  // Our side gets a bare session of the same tab too: the court tab's own
  // session has the domains a job needs enabled, and the browser takes a
  // little longer over each command there, which is not the client's doing.
  auto conexao = sessao->aba->conexao();
  auto anexar = [](std::shared_ptr<lexoria::ConexaoDevtools> c, std::string alvo) -> base::Tarefa<std::string> {
    Json parametros = {{"targetId", std::move(alvo)}, {"flatten", true}};
    auto r = co_await c->comando("Target.attachToTarget", std::move(parametros));
    co_return r ? (*r)["sessionId"].get<std::string>() : std::string();
  };
  const std::string nossa_sessao =
      asio::co_spawn(runtime.executor(), anexar(conexao, sessao->aba->id_alvo()), asio::use_future).get();
  if (nossa_sessao.empty()) {
    fmt::print(stderr, "could not attach a session through our client\n");
    return 1;
  }

  auto nossas = [&](int n) {
    auto corpo = [](std::shared_ptr<lexoria::ConexaoDevtools> c, std::string s, Json p, int n) -> base::Tarefa<int> {
      int erros = 0;
      for (int i = 0; i < n; ++i) erros += !(co_await c->comando("Runtime.evaluate", p, s));
      co_return erros;
    };
    const int erros =
        asio::co_spawn(runtime.executor(), corpo(conexao, nossa_sessao, avaliar, n), asio::use_future).get();
    if (erros) fmt::print(stderr, "{} of our commands failed\n", erros);
  };
  auto cruas = [&](int n) {
    for (int i = 0; i < n; ++i) cru.comando("Runtime.evaluate", avaliar, id_sessao);
  };
  auto assincronas = [&](int n) {
    const int erros = asio::co_spawn(runtime.executor(),
                                     assincrono.comandos(n, "Runtime.evaluate", avaliar, sessao_assincrona),
                                     asio::use_future)
                          .get();
    if (erros) fmt::print(stderr, "{} of the minimal async client's commands failed\n", erros);
  };
  nossas(50);  // warm every path
  cruas(50);
  assincronas(50);
  constexpr int kRodadas = 50;
  const int por_rodada = std::max(1, quantas / kRodadas);
  Medida nossa, crua, minima;
  // The order turns each round, so that no client always follows the same
  // one.
  const std::array<std::function<void()>, 3> vez = {
      [&] { nossa.medir(por_rodada, nossas); }, [&] { crua.medir(por_rodada, cruas); },
      [&] { minima.medir(por_rodada, assincronas); }};
  for (int r = 0; r < kRodadas; ++r) {
    for (int i = 0; i < 3; ++i) vez[(r + i) % 3]();
  }
  // The median round: the machine's other load comes in bursts that a sum
  // would charge to whichever client it happened to hit.
  auto mediana = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto media = [](const std::vector<double>& v) {
    double t = 0;
    for (double x : v) t += x;
    return t / static_cast<double>(v.size());
  };
  fmt::print("Runtime.evaluate round trips: {} each, interleaved in {} rounds, {} runtime thread{}\n",
             por_rodada * kRodadas, kRodadas, fios, fios == 1 ? "" : "s");
  for (auto [nome, m] : {std::pair{"our DevTools client", &nossa}, std::pair{"raw synchronous client", &crua},
                         std::pair{"minimal async client on the runtime", &minima}}) {
    fmt::print("  {}: {:.1f} us per round trip (median round), {:.1f} us (mean); "
               "CPU {:.1f} us and {:.2f} thread switches per round trip\n",
               nome, mediana(m->us_por_ida), media(m->us_por_ida), m->cpu_us / m->idas,
               static_cast<double>(m->trocas) / m->idas);
  }
  // Medians compared: ours against the raw client on the same runtime is
  // the client's own cost; the raw asynchronous client against the
  // synchronous one is the runtime's, which every client on it pays.
  const double m_nossa = mediana(nossa.us_por_ida);
  const double m_minima = mediana(minima.us_por_ida);
  const double m_crua = mediana(crua.us_por_ida);
  fmt::print("  ours / minimal async client on the runtime: {:.3f}x (target: within 1.05x)\n",
             m_nossa / m_minima);
  fmt::print("  ours / raw synchronous client: {:.3f}x; minimal async / raw synchronous: {:.3f}x\n",
             m_nossa / m_crua, m_minima / m_crua);
  sessao->aba.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 100;
  const int idas = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (jobs < 0 || idas <= 0) {
    fmt::print(stderr, "uso: jobs_bench [jobs] [round-trips]  (jobs 0: round trips only)\n");
    return 2;
  }
  const auto perfis = std::filesystem::temp_directory_path() / fmt::format("jobs-bench-{}", ::getpid());
  int r = jobs > 0 ? parte_jobs(jobs, perfis) : 0;
  // With two threads the runtime's scheduler hands its reactor to the other
  // thread on every reply; one thread shows what that hand-off costs.
  for (int fios : {2, 1}) {
    if (r == 0) r = parte_ida_e_volta(idas, perfis / fmt::format("fios-{}", fios), fios);
  }
  std::error_code ec;
  std::filesystem::remove_all(perfis, ec);
  return r;
}
