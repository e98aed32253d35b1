// jobs_bench [jobs] [round-trips]
//
// 1. `jobs` court jobs (default 100; 0 skips this part) through the work
//    loop, pulled from the stand-in service and run in one headless
//    Chromium against a one-page portal. Every tab operation and brake
//    command is timed, so the agent's own time per job is the wall time
//    minus the time spent waiting for the browser; the loop's 15 s pause is
//    left out.
// 2. `round-trips` Runtime.evaluate commands (default 1000) on one tab, and
//    then a few 40 MiB replies, through our DevTools client, through a
//    minimal asynchronous pipe client on the same runtime and through a
//    minimal synchronous one on this thread, all on the one DevTools pipe of
//    one Chrome, each with a session of its own and no domain enabled,
//    taking turns in rounds.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <httplib.h>

#include "base/relogio.h"
#include "base/runtime.h"
#include "src/jobs/executar_job.h"
#include "src/jobs/laco.h"
#include "src/navegador/chrome.h"
#include "src/navegador/freio.h"
#include "src/navegador/lancamento.h"
#include "src/navegador/processos.h"
#include "tests/support/agente_api.h"

namespace {

namespace asio = boost::asio;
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

// A description of its own of one end of the browser's pipe: its blocking
// flag is its own, so a blocking client and the runtime's non-blocking ones
// can take turns on the same pipe.
int reabrir(int fd, int modo) {
  const int novo = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), modo | O_CLOEXEC);
  if (novo < 0) {
    fmt::print(stderr, "reopening descriptor {}: {}\n", fd, std::strerror(errno));
    std::exit(1);
  }
  return novo;
}

std::string texto_comando(std::int64_t id, const std::string& metodo, const Json& parametros,
                          const std::string& sessao) {
  Json m = {{"id", id}, {"method", metodo}, {"params", parametros}};
  if (!sessao.empty()) m["sessionId"] = sessao;
  std::string texto = m.dump();
  texto.push_back('\0');
  return texto;
}

// A minimal synchronous pipe client: blocking writes and reads, one command
// at a time, messages for others skipped.
class ClienteCru {
 public:
  ClienteCru(int fd_comandos, int fd_respostas)
      : escrita_(reabrir(fd_comandos, O_WRONLY)), leitura_(reabrir(fd_respostas, O_RDONLY)) {}
  ~ClienteCru() {
    ::close(escrita_);
    ::close(leitura_);
  }
  Json comando(const std::string& metodo, const Json& parametros, const std::string& sessao = {}) {
    const std::int64_t id = ++id_;
    const std::string texto = texto_comando(id, metodo, parametros, sessao);
    for (std::size_t feito = 0; feito < texto.size();) {
      const ssize_t n = ::write(escrita_, texto.data() + feito, texto.size() - feito);
      if (n <= 0) throw std::runtime_error("write");
      feito += static_cast<std::size_t>(n);
    }
    for (;;) {
      const std::size_t fim = proxima();
      Json r = Json::parse(std::string_view(pendente_).substr(0, fim));
      pendente_.erase(0, fim + 1);
      if (r.value("id", std::int64_t{-1}) == id) return r;
    }
  }

 private:
  // Reads until pendente_ holds a whole message; where its NUL lies.
  std::size_t proxima() {
    for (;;) {
      if (auto nul = pendente_.find('\0', varrido_); nul != std::string::npos) {
        varrido_ = 0;
        return nul;
      }
      varrido_ = pendente_.size();
      const ssize_t n = ::read(leitura_, bloco_.data(), bloco_.size());
      if (n <= 0) throw std::runtime_error("read");
      pendente_.append(bloco_.data(), static_cast<std::size_t>(n));
    }
  }

  int escrita_;
  int leitura_;
  std::int64_t id_ = 1'000'000'000;
  std::string pendente_;
  std::size_t varrido_ = 0;  // pendente_ holds no NUL before this
  std::vector<char> bloco_ = std::vector<char>(1024 * 1024);  // as large as the pipe
};

// A minimal asynchronous pipe client on the runtime: one coroutine writes a
// command and reads until its reply, with no routing, no time limit and no
// other task on the pipe. What it takes over the synchronous client is the
// runtime's own cost, which any client on it pays.
class ClienteAssincrono {
 public:
  ClienteAssincrono(asio::any_io_executor executor, int fd_comandos, int fd_respostas)
      : escrita_(executor, reabrir(fd_comandos, O_WRONLY)),
        leitura_(executor, reabrir(fd_respostas, O_RDONLY)) {}
  // n commands, one after another; how many got no reply of their own.
  base::Tarefa<int> comandos(int n, std::string metodo, Json parametros, std::string sessao) {
    int erros = 0;
    for (int i = 0; i < n; ++i) {
      const std::int64_t id = ++id_;
      const std::string texto = texto_comando(id, metodo, parametros, sessao);
      co_await asio::async_write(escrita_, asio::buffer(texto), asio::use_awaitable);
      for (;;) {
        const std::size_t fim = co_await asio::async_read_until(leitura_, asio::dynamic_buffer(pendente_),
                                                                '\0', asio::use_awaitable);
        Json r = Json::parse(std::string_view(pendente_).substr(0, fim - 1));
        pendente_.erase(0, fim);
        if (r.value("id", std::int64_t{-1}) != id) continue;
        erros += !r.contains("result");
        break;
      }
    }
    co_return erros;
  }
  base::Tarefa<std::string> anexar(Json anexo) {
    const std::int64_t id = ++id_;
    const std::string texto = texto_comando(id, "Target.attachToTarget", anexo, {});
    co_await asio::async_write(escrita_, asio::buffer(texto), asio::use_awaitable);
    for (;;) {
      const std::size_t fim = co_await asio::async_read_until(leitura_, asio::dynamic_buffer(pendente_),
                                                              '\0', asio::use_awaitable);
      Json r = Json::parse(std::string_view(pendente_).substr(0, fim - 1));
      pendente_.erase(0, fim);
      if (r.value("id", std::int64_t{-1}) == id) co_return r["result"]["sessionId"].get<std::string>();
    }
  }

 private:
  asio::posix::stream_descriptor escrita_;
  asio::posix::stream_descriptor leitura_;
  std::int64_t id_ = 2'000'000'000;
  std::string pendente_;
};

// Our client takes its turns on connections of its own over the same pipe:
// only one reader may be on the pipe at a time, and our connection reads for
// as long as it lives. Opening and closing are outside the timing.
class NossoCliente {
 public:
  NossoCliente(base::Runtime& runtime, int fd_comandos, int fd_respostas)
      : runtime_(runtime), fd_comandos_(fd_comandos), fd_respostas_(fd_respostas) {}

  // n commands on `sessao`, timed by `medida`; `sessao` empty attaches one
  // first (untimed) and returns it.
  std::string vez(Medida* medida, int n, const std::string& metodo, const Json& parametros,
                  std::string sessao, const Json& anexo = {}) {
    auto conexao = lexoria::ConexaoDevtools::abrir(runtime_.executor(), reabrir(fd_comandos_, O_WRONLY),
                                                   reabrir(fd_respostas_, O_RDONLY));
    auto bomba = asio::co_spawn(
        runtime_.executor(),
        [](std::shared_ptr<lexoria::ConexaoDevtools> c) -> base::Tarefa<void> {
          while (co_await c->proximo_evento()) {
          }
        }(conexao),
        asio::use_future);
    if (sessao.empty()) {
      auto anexar = [](std::shared_ptr<lexoria::ConexaoDevtools> c, Json p) -> base::Tarefa<std::string> {
        auto r = co_await c->comando("Target.attachToTarget", std::move(p));
        co_return r ? (*r)["sessionId"].get<std::string>() : std::string();
      };
      sessao = asio::co_spawn(runtime_.executor(), anexar(conexao, anexo), asio::use_future).get();
    }
    if (medida) {
      auto corpo = [](std::shared_ptr<lexoria::ConexaoDevtools> c, std::string s, std::string metodo, Json p,
                      int n) -> base::Tarefa<int> {
        int erros = 0;
        for (int i = 0; i < n; ++i) erros += !(co_await c->comando(metodo, p, s));
        co_return erros;
      };
      medida->medir(n, [&](int n) {
        const int erros =
            asio::co_spawn(runtime_.executor(), corpo(conexao, sessao, metodo, parametros, n), asio::use_future)
                .get();
        if (erros) fmt::print(stderr, "{} of our commands failed\n", erros);
      });
    }
    conexao->fechar();
    bomba.wait();
    return sessao;
  }

 private:
  base::Runtime& runtime_;
  int fd_comandos_;
  int fd_respostas_;
};

// The median round: the machine's other load comes in bursts that a sum
// would charge to whichever client it happened to hit.
double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double media(const std::vector<double>& v) {
  double t = 0;
  for (double x : v) t += x;
  return t / static_cast<double>(v.size());
}

void relatar(const char* titulo, int cada, int rodadas, int fios, Medida& nossa, Medida& crua,
             Medida& minima, const char* alvo) {
  fmt::print("{}: {} each, taking turns in {} rounds, {} runtime thread{}\n", titulo, cada, rodadas, fios,
             fios == 1 ? "" : "s");
  for (auto [nome, m] : {std::pair{"our DevTools client", &nossa}, std::pair{"minimal synchronous pipe client", &crua},
                         std::pair{"minimal async pipe client on the runtime", &minima}}) {
    fmt::print("  {}: {:.1f} us per call (median round), {:.1f} us (mean); "
               "CPU {:.1f} us and {:.2f} thread switches per call\n",
               nome, mediana(m->us_por_ida), media(m->us_por_ida), m->cpu_us / m->idas,
               static_cast<double>(m->trocas) / m->idas);
  }
  const double m_nossa = mediana(nossa.us_por_ida);
  const double m_minima = mediana(minima.us_por_ida);
  const double m_crua = mediana(crua.us_por_ida);
  fmt::print("  ours / minimal synchronous: {:.3f}x (target: {}); ours / minimal async: {:.3f}x; "
             "minimal async / minimal synchronous: {:.3f}x\n",
             m_nossa / m_crua, alvo, m_nossa / m_minima, m_minima / m_crua);
}

int parte_ida_e_volta(int quantas, const std::filesystem::path& perfis, int fios) {
  base::Runtime runtime(fios);
  lexoria::ConfigNavegador config = lexoria::configuracao_chrome(perfis / "ida-e-volta");
  config.argumentos_extras = argumentos_headless();
  std::optional<std::filesystem::path> executavel = config.executavel;
  if (!executavel) executavel = lexoria::procurar_navegador_no_path();
  if (!executavel) {
    fmt::print(stderr, "no chromium on PATH\n");
    return 1;
  }
  std::filesystem::create_directories(config.perfil);
  // Spawned from this thread, which lasts as long as the bench: the
  // parent-death signal follows the spawning thread.
  auto filho = lexoria::iniciar_processo(lexoria::montar_linha_de_comando(*executavel, config, ::geteuid() == 0));
  if (!filho) {
    fmt::print(stderr, "Chrome: {}\n", filho.error().mensagem());
    return 1;
  }
  // Its stderr is drained for its whole life.
  std::thread([fd = filho->fd_stderr] {
    char b[4096];
    while (::read(fd, b, sizeof b) > 0) {
    }
    ::close(fd);
  }).detach();

  int resultado = 0;
  {
    ClienteCru cru(filho->fd_comandos, filho->fd_respostas);
    const Json alvo = cru.comando("Target.createTarget", {{"url", "about:blank"}})["result"];
    const Json anexo = {{"targetId", alvo["targetId"]}, {"flatten", true}};
    const std::string sessao_crua = cru.comando("Target.attachToTarget", anexo)["result"]["sessionId"];
    ClienteAssincrono assincrono(runtime.executor(), filho->fd_comandos, filho->fd_respostas);
    const std::string sessao_assincrona =
        asio::co_spawn(runtime.executor(), assincrono.anexar(anexo), asio::use_future).get();
    NossoCliente nosso(runtime, filho->fd_comandos, filho->fd_respostas);
    const std::string sessao_nossa = nosso.vez(nullptr, 0, {}, {}, {}, anexo);
    if (sessao_nossa.empty()) {
      fmt::print(stderr, "could not attach a session through our client\n");
      resultado = 1;
    }

    auto serie = [&](const char* titulo, const Json& avaliar, int rodadas, int por_rodada, const char* meta) {
      Medida nossa, crua, minima;
      auto nossas = [&](Medida* m, int n) { nosso.vez(m, n, "Runtime.evaluate", avaliar, sessao_nossa); };
      auto cruas = [&](int n) {
        for (int i = 0; i < n; ++i) {
          if (!cru.comando("Runtime.evaluate", avaliar, sessao_crua).contains("result")) {
            fmt::print(stderr, "the synchronous client's command failed\n");
          }
        }
      };
      auto assincronas = [&](int n) {
        const int erros = asio::co_spawn(runtime.executor(),
                                         assincrono.comandos(n, "Runtime.evaluate", avaliar, sessao_assincrona),
                                         asio::use_future)
                              .get();
        if (erros) fmt::print(stderr, "{} of the minimal async client's commands failed\n", erros);
      };
      // Every path warmed once.
      {
        Medida descarte;
        nossas(&descarte, 1);
        descarte.medir(1, cruas);
        descarte.medir(1, assincronas);
      }
      // The order turns each round, so that no client always follows the
      // same one.
      const std::array<std::function<void()>, 3> vez = {[&] { nossas(&nossa, por_rodada); },
                                                        [&] { crua.medir(por_rodada, cruas); },
                                                        [&] { minima.medir(por_rodada, assincronas); }};
      for (int r = 0; r < rodadas; ++r) {
        for (int i = 0; i < 3; ++i) vez[(r + i) % 3]();
      }
      relatar(titulo, por_rodada * rodadas, rodadas, fios, nossa, crua, minima, meta);
    };

    if (resultado == 0) {
      constexpr int kRodadas = 50;
      const Json pequeno = {{"expression", "1 + 1"}, {"returnByValue", true}};
      serie("Runtime.evaluate round trips", pequeno, kRodadas, std::max(1, quantas / kRodadas), "within 1.05x");
      const Json grande = {{"expression", "'x'.repeat(40 * 1024 * 1024)"}, {"returnByValue", true}};
      serie("40 MiB replies", grande, 10, 1, "within 1.0x");
    }
  }
  lexoria::matar_arvore(filho->pid);
  ::close(filho->fd_comandos);
  ::close(filho->fd_respostas);
  return resultado;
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
