#include "tests/support/servico_local.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <httplib.h>

#include "base/codificacao.h"

namespace lexoria::teste {

namespace {

// Drops one leading slash and splits on the rest: "/a/b" gives "a" and "b", while "" and "/" both
// give a single empty segment. The views point into `caminho`, so its text must outlive the
// result.
std::vector<std::string_view> segmentos(std::string_view caminho) {
  std::vector<std::string_view> partes;
  std::size_t inicio = 0;
  if (!caminho.empty() && caminho.front() == '/') inicio = 1;
  // With `<=`, a trailing slash still yields a last empty segment, so "/a/" has two segments and
  // does not match the pattern "/a".
  while (inicio <= caminho.size()) {
    std::size_t fim = caminho.find('/', inicio);
    if (fim == std::string_view::npos) fim = caminho.size();
    partes.push_back(caminho.substr(inicio, fim - inicio));
    inicio = fim + 1;
  }
  return partes;
}

const nlohmann::json kNaoAutorizado = {
    {"success", false}, {"data", nullptr}, {"message", "unauthorized"}};

}  // namespace

// --- RespostaLocal ---------------------------------------------------------

RespostaLocal RespostaLocal::json(const nlohmann::json& valor, int status) {
  RespostaLocal r;
  r.status = status;
  // With `replace`, invalid UTF-8 in a string becomes the replacement character; the default
  // handler would throw from inside the route.
  r.corpo = valor.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

RespostaLocal RespostaLocal::texto(std::string corpo, int status,
                                   std::string tipo) {
  RespostaLocal r;
  r.status = status;
  r.corpo = std::move(corpo);
  r.tipo = std::move(tipo);
  return r;
}

RespostaLocal RespostaLocal::gerada(
    std::uint64_t tamanho,
    std::function<std::string(std::uint64_t, std::size_t)> gerar,
    std::string tipo) {
  RespostaLocal r;
  r.tamanho_gerado = tamanho;
  r.gerar = std::move(gerar);
  r.tipo = std::move(tipo);
  return r;
}

RespostaLocal& RespostaLocal::com_cabecalho(std::string nome, std::string valor) {
  cabecalhos.emplace_back(std::move(nome), std::move(valor));
  return *this;
}

// --- ServicoLocal ------------------------------------------------------------

struct ServicoLocal::Rota {
  std::string metodo;
  // Kept as registered, because faults and input limits are looked up by this exact text.
  std::string padrao;
  std::vector<std::string> segmentos;
  Manipulador manipulador;
  OpcoesRota opcoes;

  // Matches the raw target's path so an encoded "/" stays inside its segment.
  bool casa(std::string_view metodo_pedido, std::string_view caminho_bruto,
            std::map<std::string, std::string>& parametros) const {
    // A HEAD request falls back to the GET route, and so also meets the faults and limits
    // registered under "GET".
    if (metodo_pedido != metodo &&
        !(metodo == "GET" && metodo_pedido == "HEAD"))
      return false;
    auto partes = lexoria::teste::segmentos(caminho_bruto);
    if (partes.size() != segmentos.size()) return false;
    // Captures gather here first, so a route that fails halfway leaves the caller's map untouched
    // for the next candidate.
    std::map<std::string, std::string> achados;
    for (std::size_t i = 0; i < partes.size(); ++i) {
      const std::string& s = segmentos[i];
      // The length test makes "{}" an ordinary literal, since it has no name to store a value
      // under.
      if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
        if (partes[i].empty()) return false;
        achados[s.substr(1, s.size() - 2)] = base::percent_decodificar(partes[i]);
      } else if (base::percent_decodificar(partes[i]) != s) {
        return false;
      }
    }
    parametros = std::move(achados);
    return true;
  }
};

struct ServicoLocal::Servidor {
  // The owner holds this object through `servidor_`, so the reference stays valid for as long as
  // the server exists.
  ServicoLocal& dono;
  httplib::Server http;

  explicit Servidor(ServicoLocal& d) : dono(d) {
    // Taking a content reader makes httplib leave the body unread, which lets `ler_corpo` pace it,
    // count it or discard it piece by piece.
    auto com_corpo = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& leitor) {
      atender(req, res, &leitor);
    };
    auto sem_corpo = [this](const httplib::Request& req, httplib::Response& res) {
      atender(req, res, nullptr);
    };
    // An idle keep-alive connection holds its worker until this expires,
    // and stopping waits for every worker.
    http.set_keep_alive_timeout(1);
    // A reply goes out as separate writes (head, body); without this each
    // one waits on the client's delayed ACK, some 40 ms per request.
    http.set_tcp_nodelay(true);
    // httplib sends HEAD through the GET handlers too. The catch-all patterns leave the real
    // routing to `achar_rota`.
    http.Get(".*", sem_corpo);
    http.Options(".*", sem_corpo);
    http.Post(".*", com_corpo);
    http.Put(".*", com_corpo);
    http.Patch(".*", com_corpo);
    http.Delete(".*", com_corpo);
  }

  // The first match in registration order wins, so "/a/{x}" registered before "/a/b" takes both
  // paths. The shared pointer keeps a route alive for its current request even if it is replaced
  // meanwhile.
  std::shared_ptr<const Rota> achar_rota(
      const std::string& metodo, std::string_view caminho_bruto,
      std::map<std::string, std::string>& parametros) {
    std::lock_guard trava(dono.mutex_rotas_);
    for (const auto& rota : dono.rotas_)
      if (rota->casa(metodo, caminho_bruto, parametros)) return rota;
    return nullptr;
  }

  // Copying the fault and counting it down happen under one lock, so two concurrent requests
  // cannot both take the last use. With `vezes` 2, the first call leaves 1 and the second reaches
  // 0 and erases the entry; -1 is never counted down.
  std::optional<FalhaRota> tomar_falha(const Rota& rota) {
    std::lock_guard trava(dono.mutex_falhas_);
    auto it = dono.falhas_.find({rota.metodo, rota.padrao});
    if (it == dono.falhas_.end()) return std::nullopt;
    FalhaRota falha = it->second;
    if (it->second.vezes > 0 && --it->second.vezes == 0) dono.falhas_.erase(it);
    return falha;
  }

  void ler_corpo(const httplib::Request& req,
                 const httplib::ContentReader* leitor, const Rota* rota,
                 PedidoRecebido& pedido) {
    // Here httplib has already read the body, so the rate limit, the observer and `guardar_corpo`
    // play no part.
    if (!leitor) {
      pedido.corpo = req.body;
      pedido.tamanho_corpo = req.body.size();
      return;
    }
    // A request without a route keeps its body, so the journal shows what was sent.
    bool guardar = !rota || rota->opcoes.guardar_corpo;
    const auto* observador = rota && rota->opcoes.ao_receber
                                 ? &rota->opcoes.ao_receber
                                 : nullptr;
    // Read once per request: changing the limit affects later requests, not a body already under
    // way.
    std::optional<std::uint64_t> taxa;
    if (rota) {
      std::lock_guard trava(dono.mutex_falhas_);
      if (auto it = dono.limites_entrada_.find({rota->metodo, rota->padrao});
          it != dono.limites_entrada_.end())
        taxa = it->second;
    }
    const auto inicio = std::chrono::steady_clock::now();
    std::uint64_t recebidos = 0;
    // Compares the time the total should have taken with the time elapsed. At 1000 bytes per
    // second, 500 bytes are due at 500 ms; if they arrived after 100 ms, the worker sleeps about
    // 400 ms. A rate of 0 skips the division and means no limit.
    auto contar = [&](std::size_t n) {
      recebidos += n;
      if (observador) (*observador)(recebidos);
      if (taxa && *taxa > 0) {
        // Not ahead of the rate: the next read waits until these bytes
        // would have arrived over the slow link.
        const auto devido = std::chrono::microseconds(recebidos * 1'000'000 / *taxa);
        const auto passou = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - inicio);
        // Waits are in whole milliseconds, so smaller leads are left alone. They are not lost,
        // because the next piece is measured from the start again.
        if (devido > passou + std::chrono::milliseconds(1))
          dono.esperar(std::chrono::duration_cast<std::chrono::milliseconds>(devido - passou));
      }
    };
    // For multipart the bytes land in `partes`, not in `corpo`, and the running count covers part
    // contents without boundaries or part headers.
    if (req.is_multipart_form_data()) {
      (*leitor)(
          [&](const httplib::MultipartFormData& cabeca) {
            pedido.partes.push_back(
                {cabeca.name, cabeca.filename, cabeca.content_type, {}, 0});
            return true;
          },
          [&](const char* dados, std::size_t n) {
            // Data belongs to the part whose header came last; with no part open, returning false
            // aborts the read.
            if (pedido.partes.empty()) return false;
            auto& parte = pedido.partes.back();
            if (guardar) parte.bytes.append(dados, n);
            parte.tamanho += n;
            contar(n);
            return true;
          });
    } else {
      (*leitor)([&](const char* dados, std::size_t n) {
        if (guardar) pedido.corpo.append(dados, n);
        pedido.tamanho_corpo += n;
        contar(n);
        return true;
      });
    }
  }

  // The body source is chosen in order: chunked generator, generator with a known length, then
  // plain `corpo`. `gerar` is copied into the provider because httplib calls it after this
  // function has returned and `resposta` may be gone.
  static void responder(const RespostaLocal& resposta, httplib::Response& res) {
    res.status = resposta.status;
    for (const auto& [nome, valor] : resposta.cabecalhos)
      res.set_header(nome, valor);
    if (resposta.em_partes && resposta.gerar) {
      auto gerar = resposta.gerar;
      res.set_chunked_content_provider(
          resposta.tipo,
          [gerar](std::size_t deslocamento, httplib::DataSink& sink) {
            std::string pedaco = gerar(deslocamento, 64 * 1024);
            if (pedaco.empty()) {
              sink.done();
              return true;
            }
            return sink.write(pedaco.data(), pedaco.size());
          });
    } else if (resposta.tamanho_gerado && resposta.gerar) {
      auto gerar = resposta.gerar;
      res.set_content_provider(
          *resposta.tamanho_gerado, resposta.tipo,
          [gerar](std::size_t deslocamento, std::size_t tamanho,
                  httplib::DataSink& sink) {
            // `tamanho` is what remains, so a 150,000-byte reply goes out as 65,536, 65,536 and
            // 18,928 bytes if `gerar` fills each request.
            std::string pedaco =
                gerar(deslocamento, std::min<std::size_t>(tamanho, 64 * 1024));
            if (pedaco.empty()) return false;
            return sink.write(pedaco.data(), pedaco.size());
          });
    } else {
      res.set_content(resposta.corpo, resposta.tipo);
    }
  }

  // The head goes out at once; the body only after `pausa`.
  void responder_com_pausa(RespostaLocal resposta, std::chrono::milliseconds pausa,
                           httplib::Response& res) {
    res.status = resposta.status;
    for (const auto& [nome, valor] : resposta.cabecalhos) res.set_header(nome, valor);
    // Shared ownership keeps the text alive until httplib has finished calling the provider.
    auto corpo = std::make_shared<std::string>(std::move(resposta.corpo));
    // An empty body would leave nothing to hold back, so one space stands in for it.
    if (corpo->empty()) *corpo = " ";
    res.set_content_provider(
        corpo->size(), resposta.tipo,
        [this, corpo, pausa](std::size_t deslocamento, std::size_t tamanho,
                             httplib::DataSink& sink) {
          // Only the first piece waits. If the service stops during the pause, false ends the
          // reply without its body.
          if (deslocamento == 0 && !dono.esperar(pausa)) return false;
          return sink.write(corpo->data() + deslocamento,
                            std::min(tamanho, corpo->size() - deslocamento));
        });
  }

  void atender(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* leitor) {
    std::string_view alvo = req.target;
    std::string_view caminho_bruto = alvo.substr(0, alvo.find('?'));

    PedidoRecebido pedido;
    pedido.metodo = req.method;
    pedido.caminho = req.path;
    pedido.alvo = req.target;
    pedido.consulta = req.params;
    for (const auto& [nome, valor] : req.headers)
      pedido.cabecalhos.emplace_back(nome, valor);
    // Journaling comes after the body is read, so entries are complete, and before any answer, so
    // a client holding a reply can already find its request there, even a 404 or 401.
    auto rota = achar_rota(req.method, caminho_bruto, pedido.parametros);
    ler_corpo(req, leitor, rota.get(), pedido);

    {
      std::lock_guard trava(dono.mutex_diario_);
      dono.diario_.push_back(pedido);
    }

    if (!rota) {
      responder(RespostaLocal::json({{"success", false},
                                     {"data", nullptr},
                                     {"message", "no such route"}},
                                    404),
                res);
      return;
    }

    if (!rota->opcoes.publica) {
      std::optional<std::string> esperado;
      {
        std::lock_guard trava(dono.mutex_token_);
        esperado = dono.token_;
      }
      // A refused request returns before `tomar_falha` and so does not use up a counted fault.
      if (esperado && pedido.cabecalho("Authorization") != "Bearer " + *esperado) {
        responder(RespostaLocal::json(kNaoAutorizado, 401), res);
        return;
      }
    }

    // The delay applies first, then at most one of drop, paused body or fixed status. A fault with
    // only a delay falls through to the handler.
    if (auto falha = tomar_falha(*rota)) {
      if (falha->atraso.count() > 0 && !dono.esperar(falha->atraso)) {
        res.status = 503;
        return;
      }
      if (falha->derrubar) {
        res.status = falha->status.value_or(200);
        // Promises 1024 bytes and then refuses to produce them, so the client gets a head and a
        // cut connection.
        res.set_content_provider(
            1024, "application/octet-stream",
            [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
      }
      if (falha->pausa_no_corpo.count() > 0) {
        RespostaLocal resposta =
            falha->status ? RespostaLocal::texto(falha->corpo, *falha->status, falha->tipo)
                          : rota->manipulador(pedido);
        responder_com_pausa(std::move(resposta), falha->pausa_no_corpo, res);
        return;
      }
      if (falha->status) {
        responder(RespostaLocal::texto(falha->corpo, *falha->status, falha->tipo),
                  res);
        return;
      }
    }

    responder(rota->manipulador(pedido), res);
  }
};

ServicoLocal::ServicoLocal() = default;

base::Resultado<std::unique_ptr<ServicoLocal>> ServicoLocal::iniciar(
    std::uint16_t porta) {
  // The constructor is private, so `std::make_unique` cannot be used here.
  std::unique_ptr<ServicoLocal> servico(new ServicoLocal());
  servico->servidor_ = std::make_unique<Servidor>(*servico);
  auto& http = servico->servidor_->http;
  if (porta == 0) {
    int escolhida = http.bind_to_any_port("127.0.0.1");
    if (escolhida <= 0) return base::falha("could not listen on 127.0.0.1");
    servico->porta_ = static_cast<std::uint16_t>(escolhida);
  } else {
    if (!http.bind_to_port("127.0.0.1", porta))
      return base::falha(fmt::format("could not listen on 127.0.0.1:{}", porta));
    servico->porta_ = porta;
  }
  // The captured reference points into a heap object owned by `servico`, so returning the pointer
  // does not move it.
  servico->thread_ = std::thread([&http] { http.listen_after_bind(); });
  // A stop before the accept loop runs would be lost and leave it running.
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return servico;
}

ServicoLocal::~ServicoLocal() { parar(); }

// The flag is set under the mutex so that a thread about to wait cannot miss the notification.
// Waking sleepers precedes the join, which otherwise would last as long as their delays. Must not
// be called from a handler: the join would wait for that handler's own worker.
void ServicoLocal::parar() {
  {
    std::lock_guard trava(mutex_parada_);
    parado_ = true;
  }
  parada_.notify_all();
  if (servidor_) servidor_->http.stop();
  if (thread_.joinable()) thread_.join();
}

bool ServicoLocal::esperar(std::chrono::milliseconds tempo) {
  std::unique_lock trava(mutex_parada_);
  // `wait_for` returns the predicate, true once stopped, hence the negation. After a stop, every
  // later call returns false at once.
  return !parada_.wait_for(trava, tempo, [this] { return parado_.load(); });
}

std::string ServicoLocal::endereco() const {
  return fmt::format("http://127.0.0.1:{}", porta_);
}

std::string ServicoLocal::url(std::string_view caminho) const {
  return endereco() + std::string(caminho);
}

void ServicoLocal::rota(std::string metodo, std::string padrao,
                        Manipulador manipulador, OpcoesRota opcoes) {
  auto nova = std::make_shared<Rota>();
  nova->metodo = std::move(metodo);
  nova->padrao = std::move(padrao);
  for (auto s : segmentos(nova->padrao)) nova->segmentos.emplace_back(s);
  nova->manipulador = std::move(manipulador);
  nova->opcoes = std::move(opcoes);
  std::lock_guard trava(mutex_rotas_);
  // Compares pattern text, not meaning: "/a/{x}" and "/a/{y}" coexist, and the older one answers.
  // A replaced route moves to the end of the search order.
  std::erase_if(rotas_, [&](const auto& r) {
    return r->metodo == nova->metodo && r->padrao == nova->padrao;
  });
  rotas_.push_back(std::move(nova));
}

void ServicoLocal::exigir_token(std::optional<std::string> token) {
  std::lock_guard trava(mutex_token_);
  token_ = std::move(token);
}

void ServicoLocal::falhar(std::string metodo, std::string padrao,
                          FalhaRota falha) {
  std::lock_guard trava(mutex_falhas_);
  // A second fault for the same route overwrites the first, including its remaining count.
  falhas_[{std::move(metodo), std::move(padrao)}] = std::move(falha);
}

void ServicoLocal::limitar_entrada(std::string metodo, std::string padrao,
                                   std::optional<std::uint64_t> bytes_por_segundo) {
  std::lock_guard trava(mutex_falhas_);
  if (bytes_por_segundo)
    limites_entrada_[{std::move(metodo), std::move(padrao)}] = *bytes_por_segundo;
  else
    limites_entrada_.erase({std::move(metodo), std::move(padrao)});
}

void ServicoLocal::limpar_falhas() {
  std::lock_guard trava(mutex_falhas_);
  // Input rate limits share the mutex but stay in force.
  falhas_.clear();
}

std::vector<PedidoRecebido> ServicoLocal::diario() const {
  std::lock_guard trava(mutex_diario_);
  // Returns a copy, so a test can inspect it while workers keep appending.
  return diario_;
}

std::vector<PedidoRecebido> ServicoLocal::diario(std::string_view metodo,
                                                 std::string_view caminho) const {
  std::lock_guard trava(mutex_diario_);
  std::vector<PedidoRecebido> achados;
  // The method must match exactly: a HEAD served by a GET route is listed under "HEAD".
  for (const auto& p : diario_)
    if (p.metodo == metodo && p.caminho == caminho) achados.push_back(p);
  return achados;
}

void ServicoLocal::limpar_diario() {
  std::lock_guard trava(mutex_diario_);
  diario_.clear();
}

}  // namespace lexoria::teste
