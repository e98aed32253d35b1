// The libcurl side of the HTTP client: one easy handle per call, connections
// and DNS shared between calls through a share handle guarded by one mutex per
// kind of shared data.
#include "base/http_cliente.h"

#include "base/codificacao.h"
#include "base/http_leitura.h"
#include "base/http_status.h"
#include "base/pool_bloqueio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace base {

namespace {

using detail::Transferencia;

// Pieces a file part is read in, so a large upload never sits in memory.
constexpr std::size_t kPedacoUpload = 4096;

// Runs from the ClienteHttp constructor. The once flag keeps clients built at the same time on
// different threads from initialising curl's global state twice.
void iniciar_curl() {
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool tem_quebra(std::string_view texto) {
  // The explicit length of 3 makes the NUL part of the search set; built from the bare literal,
  // the view would stop before it.
  return texto.find_first_of(std::string_view("\r\n\0", 3)) !=
         std::string_view::npos;
}

std::string erro_do_sistema(int numero) { return std::strerror(numero); }

// A file part's source: read in pieces by curl, rewound on a retry.
struct LeitorArquivo {
  int fd = -1;
  const std::atomic<bool>* cancelar = nullptr;
  // Set only when a read fails. curl sees just an abort code, so `executar` takes the real reason
  // from here afterwards.
  std::optional<Erro> erro;
  std::filesystem::path caminho;

  ~LeitorArquivo() {
    if (fd >= 0) ::close(fd);
  }

  // Returning 0 at end of file ends the part. A cancelled read aborts without setting `erro`, so
  // `executar` reports a cancellation and not a read failure.
  static size_t ler(char* destino, size_t tamanho, size_t n, void* arg) {
    auto* self = static_cast<LeitorArquivo*>(arg);
    if (self->cancelar && self->cancelar->load()) return CURL_READFUNC_ABORT;
    // A smaller buffer from curl wins: 16384 offered reads 4096, 1000 offered reads 1000.
    size_t quanto = std::min(tamanho * n, kPedacoUpload);
    for (;;) {
      ssize_t lidos = ::read(self->fd, destino, quanto);
      if (lidos >= 0) return static_cast<size_t>(lidos);
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      self->erro = Erro(erro_do_sistema(errno))
                       .com_contexto(fmt::format("read upload {}",
                                                 self->caminho.string()));
      return CURL_READFUNC_ABORT;
    }
  }

  // curl calls this when it must send the part again, for instance after a reused connection
  // turned out to be dead.
  static int buscar(void* arg, curl_off_t deslocamento, int origem) {
    auto* self = static_cast<LeitorArquivo*>(arg);
    return ::lseek(self->fd, deslocamento, origem) < 0 ? CURL_SEEKFUNC_FAIL
                                                      : CURL_SEEKFUNC_OK;
  }
};

struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

// Owns a curl string list. It must outlive the transfer, since curl keeps the pointer to a header
// list and does not copy it.
struct Lista {
  curl_slist* l = nullptr;
  ~Lista() { curl_slist_free_all(l); }
  bool adicionar(const std::string& linha) {
    curl_slist* nova = curl_slist_append(l, linha.c_str());
    // A failed append leaves the old list intact, so `l` is replaced only on success and the
    // destructor can still free what was built.
    if (!nova) return false;
    l = nova;
    return true;
  }
};

struct Mime {
  curl_mime* m = nullptr;
  ~Mime() {
    if (m) curl_mime_free(m);
  }
};

// Sorts curl's codes by what a caller can do about them. Faults of the connection itself count as
// passing; whatever is not listed, such as a malformed URL or a rejected certificate, is `geral`.
TipoErro tipo_do_codigo(CURLcode codigo) {
  switch (codigo) {
    case CURLE_OPERATION_TIMEDOUT:
      return TipoErro::tempo_esgotado;
    case CURLE_ABORTED_BY_CALLBACK:
      return TipoErro::cancelado;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TipoErro::transitorio;
    default:
      return TipoErro::geral;
  }
}

// The URL as shown in errors: without its query, which may carry paths.
std::string_view url_sem_consulta(std::string_view url) {
  return url.substr(0, url.find('?'));
}

}  // namespace

// --- ClienteHttp -------------------------------------------------------------

struct ClienteHttp::Compartilhado {
  CURLSH* share = nullptr;
  // Indexed by curl's lock kind, so work on the DNS cache does not wait for the session cache.
  std::mutex travas[CURL_LOCK_DATA_LAST];

  Compartilhado() {
    share = curl_share_init();
    // Without a share the client still works: `executar` skips the option and each call keeps its
    // own connections and cache.
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Compartilhado::travar);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Compartilhado::destravar);
    // curl hands this address back to the lock callbacks, so the object must not move; the client
    // holds it through a unique_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Compartilhado() {
    // The clean-up may still take the locks. The mutexes are members, so they are destroyed only
    // after this body ends.
    if (share) curl_share_cleanup(share);
  }

  // The access kind is ignored: readers lock exclusively too, as a plain mutex has no shared mode.
  static void travar(CURL*, curl_lock_data dado, curl_lock_access, void* arg) {
    static_cast<Compartilhado*>(arg)->travas[dado].lock();
  }
  static void destravar(CURL*, curl_lock_data dado, void* arg) {
    static_cast<Compartilhado*>(arg)->travas[dado].unlock();
  }
};

ClienteHttp::ClienteHttp(ConfigCliente config) : config_(std::move(config)) {
  // Must come before the share is created, as that already needs curl's global state.
  iniciar_curl();
  compartilhado_ = std::make_unique<Compartilhado>();
}

// Defined here, where `Compartilhado` is a complete type, as the unique_ptr needs in order to
// delete it.
ClienteHttp::~ClienteHttp() = default;

namespace {

// Prepares `easy` for `req` and runs it. `t` collects the reply.
Resultado<void> executar(const ConfigCliente& config, CURLSH* share,
                         const Requisicao& req, Transferencia& t) {
  // Declared before the handle so it outlives the handle's clean-up.
  char detalhe[CURL_ERROR_SIZE] = {};
  // The locals below are destroyed in reverse order: file readers, then the multipart body, then
  // the header list, and this handle last.
  Easy easy;
  if (!easy.h) return falha("could not create an HTTP transfer");
  CURL* h = easy.h;
  // The callbacks query the handle for status and length, so it must be set before the transfer
  // starts. It dangles once this function returns, hence the head is built before then.
  t.easy = h;
  t.cancelar = req.cancelar;
  t.limite_corpo = req.limite_corpo;
  t.parar_na_cabeca_2xx = req.parar_na_cabeca_2xx;

  std::string url = req.url;
  if (!req.consulta.empty()) {
    // "/a?x=1" with b=2 becomes "/a?x=1&b=2"; "/a" becomes "/a?b=2".
    url.push_back(url.find('?') == std::string::npos ? '?' : '&');
    url += formulario_codificar(req.consulta);
  }
  // Built from the request's own URL, so the parameters appended above stay out of error texts as
  // well.
  std::string alvo =
      fmt::format("{} {}", req.metodo, url_sem_consulta(req.url));

  // Header injection through a value from outside (a token, a name) would
  // let a caller's input add or replace headers.
  Lista cabecalhos;
  for (const auto& [nome, valor] : req.cabecalhos) {
    // A colon in the name would move the split point, making part of the name read as the value.
    if (nome.empty() || tem_quebra(nome) || tem_quebra(valor) ||
        nome.find(':') != std::string::npos)
      return falha(fmt::format("{}: invalid header {}", alvo, nome));
    if (!cabecalhos.adicionar(fmt::format("{}: {}", nome, valor)))
      return falha("out of memory");
  }
  if (req.token) {
    // The message names only the target, which keeps the token itself out of logs and errors.
    if (tem_quebra(*req.token))
      return falha(fmt::format("{}: invalid bearer token", alvo));
    if (!cabecalhos.adicionar(fmt::format("Authorization: Bearer {}", *req.token)))
      return falha("out of memory");
  }
  // No "Expect: 100-continue" round trip before large bodies.
  cabecalhos.adicionar("Expect:");

  // The buffer starts empty, so a non-empty first character later tells that curl wrote a more
  // precise message.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detalhe);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Limits both the first URL and redirect targets to HTTP, so neither can reach curl's other
  // schemes, such as file.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Calls run on several threads; curl must not use signals for its time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, cabecalhos.l);
  if (config.user_agent)
    curl_easy_setopt(h, CURLOPT_USERAGENT, config.user_agent->c_str());
  if (config.seguir_redirecionamentos) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // An eleventh redirect fails the call with a code that maps to `geral`.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (config.tempo_conexao)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(config.tempo_conexao->count()));
  if (req.progresso_minimo) {
    // A large body on a slow link may take many minutes and still be
    // healthy; only a stall says the peer is gone.
    const auto& p = *req.progresso_minimo;
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(p.bytes_por_segundo));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(p.janela.count()));
    // Otherwise curl's own default would bound the connection phase. A window of 30 s gives 30000
    // ms.
    if (!config.tempo_conexao)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::chrono::milliseconds(p.janela).count()));
  } else if (auto total = req.tempo_total ? req.tempo_total : config.tempo_total) {
    // The request's value wins over the client's. When neither is set, curl applies no total
    // limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transferencia::ao_cabecalho);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transferencia::ao_corpo);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transferencia::ao_progresso);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // curl calls the progress function only with this switched off. It runs even while no data
  // moves, which lets a stalled transfer be cancelled.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  Mime mime;
  std::vector<std::unique_ptr<LeitorArquivo>> leitores;
  // The branches are exclusive and go by precedence: HEAD sends no body even if one is set, then
  // parts, then a raw body, then a bare method.
  if (req.metodo == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!req.partes.empty()) {
    mime.m = curl_mime_init(h);
    if (!mime.m) return falha("out of memory");
    for (const auto& parte : req.partes) {
      curl_mimepart* p = curl_mime_addpart(mime.m);
      if (!p) return falha("out of memory");
      curl_mime_name(p, parte.nome.c_str());
      if (parte.arquivo) {
        // Allocated on the heap because curl keeps the raw pointer; growing the vector moves the
        // owners but not the readers.
        auto leitor = std::make_unique<LeitorArquivo>();
        leitor->caminho = *parte.arquivo;
        leitor->cancelar = req.cancelar;
        leitor->fd = ::open(parte.arquivo->c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        // If the open fails, fstat is not run, so errno still belongs to the call that failed.
        if (leitor->fd < 0 || ::fstat(leitor->fd, &info) != 0)
          return falha(Erro(erro_do_sistema(errno))
                           .com_contexto(fmt::format("open upload {}",
                                                     parte.arquivo->string())));
        // The size taken now is announced to the server as the part's length.
        curl_mime_data_cb(p, static_cast<curl_off_t>(info.st_size),
                          &LeitorArquivo::ler, &LeitorArquivo::buscar, nullptr,
                          leitor.get());
        leitores.push_back(std::move(leitor));
      } else {
        // curl copies these bytes, and the explicit size lets the value contain NULs.
        curl_mime_data(p, parte.valor.data(), parte.valor.size());
      }
      if (parte.nome_arquivo) curl_mime_filename(p, parte.nome_arquivo->c_str());
      if (parte.tipo_conteudo) curl_mime_type(p, parte.tipo_conteudo->c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.m);
    // A multipart body makes curl send POST; another method, such as PUT, replaces only the verb.
    if (req.metodo != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.metodo.c_str());
  } else if (req.corpo || req.metodo == "POST") {
    const std::string vazio;
    // A POST without a body still sends one of length zero.
    const std::string& corpo = req.corpo ? *req.corpo : vazio;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(corpo.size()));
    // The size must be set first: curl copies that many bytes at this call, and without it would
    // stop at the first NUL.
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, corpo.c_str());
    if (req.metodo != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.metodo.c_str());
  } else if (req.metodo != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.metodo.c_str());
  }

  // Blocks until the transfer ends; the callbacks run on this thread and leave their findings in
  // `t`.
  CURLcode codigo = curl_easy_perform(h);

  // Our own callbacks' errors explain an abort better than curl's code.
  if (!t.erro)
    for (auto& leitor : leitores)
      if (leitor->erro) t.erro = std::move(leitor->erro);
  // They already say what failed (the file, the limit); the URL adds nothing.
  if (t.erro) return falha(std::move(*t.erro));

  // The callback refused the body of a non-2xx reply on purpose. `abrir_destino` has already
  // filled the head, so the call succeeds.
  if (codigo == CURLE_WRITE_ERROR && t.recusado) return {};
  // These stops were also asked for by a callback returning 0, which curl can only report as a
  // write error.
  if (codigo == CURLE_WRITE_ERROR && (t.cortado || t.parado_na_cabeca)) codigo = CURLE_OK;
  if (codigo != CURLE_OK) {
    // Both tests are needed: the body callback stops a cancelled transfer with a write error, the
    // progress callback with an abort code.
    bool cancelado = t.cancelado() || codigo == CURLE_ABORTED_BY_CALLBACK;
    if (cancelado) return falha(fmt::format("{}: request cancelled", alvo),
                                TipoErro::cancelado);
    std::string texto = detalhe[0] ? detalhe : curl_easy_strerror(codigo);
    return falha(fmt::format("{}: {}", alvo, texto), tipo_do_codigo(codigo));
  }
  // With an empty body `ao_corpo` never ran, so the destination is opened here. A non-2xx status
  // makes `abrir_destino` return false without an error, and the call goes on to succeed.
  if (t.destino && !t.aberto && !t.recusado && !t.abrir_destino() && t.erro)
    return falha(std::move(*t.erro));
  // Status 0 means no callback built the head, as when the body goes to memory.
  if (t.cabeca.status == 0) t.cabeca = t.montar_cabeca();
  return {};
}

}  // namespace

Resultado<Resposta> ClienteHttp::enviar(const Requisicao& requisicao) const {
  // With no `destino` set, `ao_corpo` gathers the body in memory.
  Transferencia t;
  if (auto r = executar(config_, compartilhado_->share, requisicao, t); !r)
    return std::unexpected(std::move(r.error()));
  Resposta resposta;
  resposta.status = t.cabeca.status;
  resposta.motivo = std::string(frase_status(resposta.status));
  resposta.cabecalhos = std::move(t.cabecalhos);
  resposta.corpo = std::move(t.corpo);
  resposta.corpo_cortado = t.cortado;
  return resposta;
}

Resultado<ResultadoDownload> ClienteHttp::baixar(
    const Requisicao& requisicao, DestinoCorpo& destino,
    const OpcoesDownload& opcoes) const {
  Transferencia t;
  t.destino = &destino;
  t.opcoes = &opcoes;
  if (auto r = executar(config_, compartilhado_->share, requisicao, t); !r)
    return std::unexpected(std::move(r.error()));
  // Not reached when the transfer failed: the destination then gets no `fechar` and must release
  // what it holds in its destructor.
  if (t.aberto) {
    if (auto r = destino.fechar(); !r) return std::unexpected(std::move(r.error()));
  }
  ResultadoDownload resultado;
  resultado.cabeca = std::move(t.cabeca);
  resultado.bytes = t.bytes;
  return resultado;
}

namespace {

// Goes through abrir, escrever and fechar in that order; the last two need the open file.
class DestinoArquivo final : public DestinoCorpo {
 public:
  explicit DestinoArquivo(std::filesystem::path caminho)
      : caminho_(std::move(caminho)) {}
  ~DestinoArquivo() override {
    // Covers a transfer that broke off between abrir and fechar.
    if (arquivo_) std::fclose(arquivo_);
  }

  Resultado<void> abrir(const CabecaResposta&) override {
    // "w" empties an existing file; "e" keeps the descriptor from leaking into child processes.
    arquivo_ = std::fopen(caminho_.c_str(), "wbe");
    if (!arquivo_)
      return falha(Erro(erro_do_sistema(errno))
                       .com_contexto(fmt::format("create download {}",
                                                 caminho_.string())));
    return {};
  }

  Resultado<void> escrever(std::span<const char> pedaco) override {
    if (pedaco.empty()) return {};
    if (std::fwrite(pedaco.data(), 1, pedaco.size(), arquivo_) != pedaco.size()) {
      // Saved before building the error, which could change errno.
      int numero = errno;
      return falha(numero ? erro_do_sistema(numero) : "write zero");
    }
    return {};
  }

  Resultado<void> fechar() override {
    // Buffered bytes may reach the disk only now, so a full disk can show up here even though each
    // write succeeded. The file is closed even when the flush fails.
    int fflush_ok = std::fflush(arquivo_);
    int numero = errno;
    int fclose_ok = std::fclose(arquivo_);
    if (fclose_ok != 0) numero = errno;
    // fclose releases the stream even on failure; the null stops the destructor from closing it
    // again.
    arquivo_ = nullptr;
    if (fflush_ok != 0 || fclose_ok != 0) return falha(erro_do_sistema(numero));
    return {};
  }

 private:
  std::filesystem::path caminho_;
  std::FILE* arquivo_ = nullptr;
};

}  // namespace

Resultado<ResultadoDownload> ClienteHttp::baixar_para_arquivo(
    const Requisicao& requisicao, const std::filesystem::path& destino,
    const OpcoesDownload& opcoes) const {
  DestinoArquivo arquivo(destino);
  return baixar(requisicao, arquivo, opcoes);
}

// g++ 12 mishandles a temporary closure inside a co_await expression (it
// destroys its captures twice), so each closure is a named local first.
Tarefa<Resultado<Resposta>> ClienteHttp::enviar_async(
    Requisicao requisicao) const {
  // The closure owns the request, so the caller's copy may go away while the pool works; the
  // client is held only by pointer.
  auto tarefa = [this, req = std::move(requisicao)] { return enviar(req); };
  auto resultado = co_await run_blocking(std::move(tarefa));
  co_return resultado;
}

Tarefa<Resultado<ResultadoDownload>> ClienteHttp::baixar_async(
    Requisicao requisicao, DestinoCorpo& destino, OpcoesDownload opcoes) const {
  // The request and options move into the closure, but `destino` stays a reference and is written
  // to from the pool's thread.
  auto tarefa = [this, &destino, req = std::move(requisicao),
                 op = std::move(opcoes)] { return baixar(req, destino, op); };
  auto resultado = co_await run_blocking(std::move(tarefa));
  co_return resultado;
}

Tarefa<Resultado<ResultadoDownload>> ClienteHttp::baixar_para_arquivo_async(
    Requisicao requisicao, std::filesystem::path destino,
    OpcoesDownload opcoes) const {
  // The path is owned too, so the whole download, including opening and closing the file, happens
  // on the pool.
  auto tarefa = [this, req = std::move(requisicao), d = std::move(destino),
                 op = std::move(opcoes)] {
    return baixar_para_arquivo(req, d, op);
  };
  auto resultado = co_await run_blocking(std::move(tarefa));
  co_return resultado;
}

}  // namespace base
