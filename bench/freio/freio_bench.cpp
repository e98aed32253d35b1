// freio_bench [runs]
//
// Loads a page of N images (N = 50 and 200) from a local portal in a
// headless Chromium, `runs` times per case (default 15, after 2 untimed
// loads), and prints the median and fastest load time:
//   - "Chrome simples": a plain Chrome with nothing of the court session;
//   - "sessão, freio desligado": the court's Chrome (new targets prepared,
//     WebSocket rules, preloading off), brake off;
//   - "sessão, freio ligado": the same with one nunca_url entry, so every
//     request is paused and judged.
// The brake's cost per request is (braked - unbraked) / N. Then the time the
// brake task spends judging one address, without the browser.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "src/navegador/chromium_test_support.h"
#include "src/navegador/freio.h"

namespace {

using namespace lexoria;
using namespace lexoria::teste;
using Relogio = std::chrono::steady_clock;

constexpr const char* GIF =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b";
// The image contains zero bytes, so its length cannot be found with strlen and has to be given.
constexpr std::size_t GIF_TAMANHO = 43;

struct Medida {
  double mediana_ms = 0;
  double minimo_ms = 0;
};

// Takes its own copy, since it sorts. The list must not be empty. With 15 times the median is
// index 7, the eighth smallest; with an even count it is the upper of the two middle values.
Medida resumir(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

// Loads /pagina?n=N `voltas` + 2 times (fresh addresses each time, nothing
// cached) and times all but the first two.
Tarefa<Medida> medir(Aba& aba, const std::string& origem, int n, int voltas, int& serie) {
  std::vector<double> tempos;
  for (int i = 0; i < voltas + 2; ++i) {
    // The counter goes into the page address and, through v, into each image address. The caller
    // passes the same one to every case, so no address repeats between cases either.
    const std::string url = fmt::format("{}/pagina?n={}&v={}", origem, n, ++serie);
    const auto inicio = Relogio::now();
    auto r = co_await aba.navegar(url);
    // Read before the image check, so the script below does not count towards the load time.
    const double ms = std::chrono::duration<double, std::milli>(Relogio::now() - inicio).count();
    if (!r) {
      fmt::print(stderr, "a página não carregou: {}\n", r.error().mensagem());
      std::exit(1);
    }
    // A refused or broken image can be complete too, but its natural width is 0; the served GIF is
    // one pixel wide. Counting both conditions proves that all n images really arrived.
    auto imagens = co_await aba.avaliar(
        "Array.from(document.images).filter(i => i.complete && i.naturalWidth === 1).length");
    if (!imagens || *imagens != n) {
      fmt::print(stderr, "a página carregou {} de {} imagens\n", imagens ? imagens->dump() : "?", n);
      std::exit(1);
    }
    // The first two loads are made and checked like the others, but their times are dropped; 15
    // runs mean 17 loads.
    if (i >= 2) tempos.push_back(ms);
  }
  co_return resumir(std::move(tempos));
}

double julgamento_us(int repeticoes) {
  RegrasFreio regras;
  regras.definir({"peticionar", "Protocolar", "petição inicial"});
  const std::vector<std::string> urls = {
      "https://esaj.tjsp.jus.br/cpopg/show.do?processo.codigo=1H0001ABC0000&processo.foro=100",
      "https://esaj.tjsp.jus.br/cpopg/imagens/spinner.gif",
      "https://pje.trt2.jus.br/pjekz/processo/1234567/detalhe?aba=documentos&x=%C3%A7%C3%A3o",
  };
  std::size_t recusas = 0;
  const auto inicio = Relogio::now();
  // Cycles through the three addresses and adds 1 for each refusal. Using the results also keeps
  // the calls from being dropped as dead work.
  for (int i = 0; i < repeticoes; ++i) recusas += regras.recusa(urls[i % urls.size()]).has_value();
  const double us = std::chrono::duration<double, std::micro>(Relogio::now() - inicio).count();
  // None of the addresses may match a rule; a refusal would mean that another path was timed.
  if (recusas != 0) std::exit(1);
  return us / repeticoes;
}

}  // namespace

int main(int argc, char** argv) {
  const int voltas = argc > 1 ? std::atoi(argv[1]) : 15;
  if (!chromium_disponivel()) {
    fmt::print(stderr, "chromium não instalado\n");
    return 1;
  }
  PortalLocal portal(PortalLocal::Tipo::http);
  portal.servidor().Get("/pagina", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.get_param_value("n"));
    const std::string v = req.get_param_value("v");
    std::string html = "<!doctype html><body>";
    // The load number is part of each image path, which gives every load its own set of images.
    for (int i = 0; i < n; ++i) html += fmt::format("<img src=\"/r/{}/{}.gif\">", v, i);
    res.set_header("Cache-Control", "no-store");
    res.set_content(html + "</body>", "text/html");
  });
  portal.servidor().Get(R"(/r/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // The explicit length is needed here, as a string built from the pointer alone would end at
    // the first zero byte.
    res.set_content(std::string(GIF, GIF_TAMANHO), "image/gif");
  });
  portal.iniciar();
  const std::string origem = portal.origem("tribunal.test");
  PastaTemporaria perfis("lexoria-freio-bench");
  // The hooks stay in force for both browsers and are cleared once the measurements end.
  definir_ganchos_teste_chrome(ganchos_chromium_teste());

  struct Linha {
    int n;
    Medida simples, desligado, ligado;
  };
  // One row per page size; the coroutine fills in the three measurements by reference.
  std::vector<Linha> linhas = {{50, {}, {}, {}}, {200, {}, {}, {}}};
  rodar_coro(
      [&]() -> Tarefa<void> {
        // Lives outside both parts, so the numbering runs on from the plain browser to the
        // session.
        int serie = 0;
        {
          // The block limits the plain browser's objects to its own measurements: the tab, the
          // connection task and the browser are destroyed, in that order, before the session's
          // Chrome starts.
          ConfigNavegador config = configuracao_chrome(perfis.caminho() / "simples");
          config.argumentos_extras = ganchos_chromium_teste().argumentos_extras;
          auto navegador = co_await Navegador::lancar(config);
          if (!navegador) std::exit(1);
          auto bomba = TarefaDestacada::iniciar(co_await boost::asio::this_coro::executor,
                                                tarefa_conexao_chrome((*navegador)->conexao()));
          auto aba = co_await (*navegador)->nova_aba("about:blank");
          if (!aba) std::exit(1);
          for (auto& l : linhas) l.simples = co_await medir(**aba, origem, l.n, voltas, serie);
        }
        auto sessao = co_await subir_chrome(perfis.caminho() / "TJSP");
        if (!sessao) {
          fmt::print(stderr, "{}\n", sessao.error().cadeia());
          std::exit(1);
        }
        // Off and on are measured one after the other in the same tab for each size, so the
        // brake's rule list is what differs between them.
        for (auto& l : linhas) {
          std::vector<std::string> variantes;
          // Applied again for each size, because the previous round left the tab with an entry in
          // its list.
          if (!(co_await aplicar_freio_de_rede(*sessao->aba, variantes))) std::exit(1);
          l.desligado = co_await medir(*sessao->aba, origem, l.n, voltas, serie);
          // One entry that matches none of the page's addresses: requests are judged but let
          // through, and a refused image would fail the count in medir.
          variantes = {"peticionar"};
          if (!(co_await aplicar_freio_de_rede(*sessao->aba, variantes))) std::exit(1);
          l.ligado = co_await medir(*sessao->aba, origem, l.n, voltas, serie);
        }
      },
      4);
  definir_ganchos_teste_chrome(std::nullopt);

  fmt::print("{} cargas por caso; tempo até o evento load (mediana / mínimo, ms)\n\n", voltas);
  fmt::print("| subrecursos | Chrome simples | sessão, freio desligado | sessão, freio ligado | freio por requisição |\n");
  fmt::print("|---|---|---|---|---|\n");
  for (const auto& l : linhas) {
    // The difference is divided by n + 1 because the page itself is a request too: with 50 images,
    // medians of 120 and 171 ms give 51 / 51 = 1 ms per request.
    fmt::print("| {} | {:.1f} / {:.1f} | {:.1f} / {:.1f} | {:.1f} / {:.1f} | {:.3f} ms |\n", l.n,
               l.simples.mediana_ms, l.simples.minimo_ms, l.desligado.mediana_ms, l.desligado.minimo_ms,
               l.ligado.mediana_ms, l.ligado.minimo_ms,
               (l.ligado.mediana_ms - l.desligado.mediana_ms) / (l.n + 1));
  }
  fmt::print("\njulgamento de um endereço pelo freio: {:.2f} µs\n", julgamento_us(200000));
  return 0;
}
