/*
 * Judges the cheap things first: feed, version, platform, key and signature text are all settled
 * before the package is requested. verificar_e_instalar then has PastaDownload make a folder and
 * DestinoArquivoNovo write the body into it, and a single job on the blocking pool verifies the
 * file and calls instalar. Having nothing newer to offer is a normal result, not an error, and
 * failures past the version check name the refused version. The folder belongs to the coroutine's
 * scope, so each return after its creation also deletes what was downloaded.
 */
#include "src/app/atualizacao.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/drive-core/src/config/atomic_file.h"
#include "base/codificacao.h"
#include "base/http_cliente.h"
#include "base/http_status.h"
#include "base/json_record.h"
#include "base/pool_bloqueio.h"
#include "base/texto.h"
#include "src/app/minisign.h"

// The specialization sits outside lexoria::app because it belongs to a template of base, and it
// must come before the ler_json call that needs it.
template <>
struct base::RegistroJson<lexoria::app::PacotePlataforma> {
  using P = lexoria::app::PacotePlataforma;
  static constexpr std::string_view nome = "PacotePlataforma";
  static constexpr auto campos = std::tuple{
      base::obrigatorio("url", &P::url),
      base::obrigatorio("signature", &P::signature),
  };
};

// version and platforms drive the decision below; notes and pub_date are registered through padrao
// and verificar_e_instalar reads neither.
template <>
struct base::RegistroJson<lexoria::app::FeedAtualizacao> {
  using F = lexoria::app::FeedAtualizacao;
  static constexpr std::string_view nome = "FeedAtualizacao";
  static constexpr auto campos = std::tuple{
      base::obrigatorio("version", &F::version),
      base::padrao("notes", &F::notes),
      base::padrao("pub_date", &F::pub_date),
      base::obrigatorio("platforms", &F::platforms),
  };
};

namespace lexoria::app {

namespace {

base::Resultado<std::vector<std::uint64_t>> partes_versao(std::string_view versao) {
  std::vector<std::uint64_t> partes;
  for (;;) {
    const auto ponto = versao.find('.');
    const auto parte = versao.substr(0, ponto);
    // Each part needs 1 to 9 digits, which keeps stoull from overflowing or throwing. "0.3.10"
    // gives {0, 3, 10}, while "", "1.", "1..2", "v1" and "1.2-beta" are errors.
    if (parte.empty() || parte.size() > 9 ||
        !std::ranges::all_of(parte, [](char c) { return c >= '0' && c <= '9'; }))
      return base::falha(fmt::format("versão inválida: \"{}\"", std::string(versao)));
    partes.push_back(std::stoull(std::string(parte)));
    if (ponto == std::string_view::npos) return partes;
    versao.remove_prefix(ponto + 1);
  }
}

// The package, checked, takes the program's place: same mode, flushed, then
// renamed over it, so the program file is always whole, old or new.
base::Resultado<void> instalar(const std::filesystem::path& pacote,
                               const std::filesystem::path& programa) {
  struct stat st{};
  if (::stat(programa.c_str(), &st) != 0)
    return base::falha(fmt::format("programa {}: {}", programa.string(),
                                   drive_core::system_error(errno).mensagem()));
  const int fd = ::open(pacote.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::falha(drive_core::system_error(errno).mensagem());
  // A descriptor opened for reading is enough for both calls. The mode comes from the present
  // program, since the download was created 0600 and could not be executed. The fsync precedes the
  // rename so that the program's name does not come to point at data still unwritten.
  const bool ok = ::fchmod(fd, st.st_mode & 07777) == 0 && ::fsync(fd) == 0;
  // Kept because close may overwrite errno.
  const int numero = errno;
  ::close(fd);
  if (!ok) return base::falha(drive_core::system_error(numero).mensagem());
  // Both paths are on one file system, so the switch is atomic, and a program already running
  // keeps its old file open. If it fails, the old program stays in place.
  if (::rename(pacote.c_str(), programa.c_str()) != 0)
    return base::falha(fmt::format("não consegui substituir {}: {}", programa.string(),
                                   drive_core::system_error(errno).mensagem()));
  return {};
}

bool comentario_traz_versao(std::string_view comentario, std::string_view versao) {
  const std::string palavra = fmt::format("version:{}", versao);
  for (auto p : base::dividir_em_espacos(comentario))
    if (p == palavra) return true;
  return false;
}

}  // namespace

std::string_view plataforma_do_pacote() {
#if defined(_WIN32)
#define LEXORIA_SO "windows"
#else
#define LEXORIA_SO "linux"
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return LEXORIA_SO "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return LEXORIA_SO "-aarch64";
#else
  // A feed without this key is treated as having no update for the machine.
  return LEXORIA_SO "-desconhecida";
#endif
#undef LEXORIA_SO
}

base::Resultado<PastaDownload> PastaDownload::criar(const std::filesystem::path& programa) {
  std::string modelo =
      (programa.parent_path() / fmt::format(".{}.atualizacao-XXXXXX", programa.filename().string()))
          .string();
  // mkdtemp replaces the six X characters inside the string itself, so modelo holds the real path
  // afterwards and cannot be const.
  if (!::mkdtemp(modelo.data()))
    return base::falha(fmt::format("pasta do download em {}: {}", programa.parent_path().string(),
                                   drive_core::system_error(errno).mensagem()));
  return PastaDownload(modelo);
}

PastaDownload::~PastaDownload() {
  // A moved-from object has an empty path and must not remove the folder its successor now owns.
  // The error code keeps the destructor from throwing.
  if (caminho_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(caminho_, ec);
}

DestinoArquivoNovo::~DestinoArquivoNovo() {
  // Covers a transfer that stops before fechar, which otherwise leaves fd_ at -1.
  if (fd_ >= 0) ::close(fd_);
}

base::Resultado<void> DestinoArquivoNovo::abrir(const base::CabecaResposta&) {
  fd_ = ::open(caminho_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0)
    return base::falha(fmt::format("criar {}: {}", caminho_.string(),
                                   drive_core::system_error(errno).mensagem()));
  return {};
}

base::Resultado<void> DestinoArquivoNovo::escrever(std::span<const char> pedaco) {
  while (!pedaco.empty()) {
    const auto escritos = ::write(fd_, pedaco.data(), pedaco.size());
    if (escritos < 0) {
      if (errno == EINTR) continue;
      return base::falha(drive_core::system_error(errno).mensagem());
    }
    // write may take only part of the data: if 4 of 10 bytes were written, the loop goes on with
    // the other 6. A call interrupted by a signal is repeated with nothing lost.
    pedaco = pedaco.subspan(static_cast<std::size_t>(escritos));
  }
  return {};
}

base::Resultado<void> DestinoArquivoNovo::fechar() {
  const bool sincronizado = ::fsync(fd_) == 0;
  const int numero = errno;
  // Closed even when the flush failed, so the descriptor does not leak; the flush error is then
  // the one reported.
  const bool fechado = ::close(fd_) == 0;
  fd_ = -1;
  if (!sincronizado) return base::falha(drive_core::system_error(numero).mensagem());
  if (!fechado) return base::falha(drive_core::system_error(errno).mensagem());
  return {};
}

base::Resultado<bool> versao_mais_nova(std::string_view candidata, std::string_view atual) {
  auto a = partes_versao(candidata);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = partes_versao(atual);
  if (!b) return std::unexpected(std::move(b.error()));
  const auto n = std::max(a->size(), b->size());
  // The shorter version is padded with zeros, so "1.2" against "1.2.0" is equal and not newer,
  // while "1.2.1" is. The vectors then compare number by number from the left.
  a->resize(n, 0);
  b->resize(n, 0);
  return *a > *b;
}

// The options are taken by value because the coroutine's frame must still own them after each
// suspension.
base::Tarefa<base::Resultado<Verificacao>> verificar_e_instalar(OpcoesVerificacao opcoes) {
  const base::ClienteHttp cliente;
  auto pedido_feed = base::Requisicao::get(opcoes.url_feed);
  pedido_feed.tempo_total = opcoes.limite_feed;
  auto resposta = co_await cliente.enviar_async(std::move(pedido_feed));
  if (!resposta) co_return base::falha(fmt::format("feed: {}", resposta.error().mensagem()));
  // Both statuses mean that the service has nothing to offer, so they end the check quietly.
  if (resposta->status == 204 || resposta->status == 404) co_return Verificacao::sem_atualizacao;
  if (!resposta->sucesso()) co_return base::falha(fmt::format("feed: HTTP {}", resposta->exibir()));
  auto feed = base::ler_json<FeedAtualizacao>(resposta->corpo);
  if (!feed) co_return base::falha(fmt::format("feed inválido: {}", feed.error().mensagem()));

  auto mais_nova = versao_mais_nova(feed->version, opcoes.versao_atual);
  if (!mais_nova) co_return base::falha(fmt::format("feed: {}", mais_nova.error().mensagem()));
  // An equal or older version stops here, so the feed cannot lead to a downgrade.
  if (!*mais_nova) co_return Verificacao::sem_atualizacao;
  auto pacote = feed->platforms.find(opcoes.plataforma);
  if (pacote == feed->platforms.end()) co_return Verificacao::sem_atualizacao;

  const std::string versao = feed->version;
  auto recusa = [&](std::string_view motivo) {
    return base::falha(fmt::format("versão {} recusada: {}", versao, motivo));
  };
  auto chave = ler_chave_minisign(opcoes.chave_publica);
  // Without a readable key no package is accepted; an empty setting only gets a clearer message.
  if (!chave) co_return recusa(opcoes.chave_publica.empty()
                                   ? "nenhuma chave de atualização configurada"
                                   : chave.error().mensagem());
  auto texto_assinatura = base::base64_decodificar(base::aparar(pacote->second.signature));
  if (!texto_assinatura) co_return recusa("assinatura não está em Base64");
  auto assinatura = ler_assinatura_minisign(*texto_assinatura);
  if (!assinatura) co_return recusa(assinatura.error().mensagem());
  // Checked before the download too: a package signed with another key is
  // not worth fetching.
  if (assinatura->id_chave != chave->id)
    co_return recusa(fmt::format("assinado com a chave {}, esperada {}",
                                 exibir_id(assinatura->id_chave), exibir_id(chave->id)));
  // At this point the comment is just text from the feed. The signature is tested after the
  // download, by verificar_minisign.
  if (!comentario_traz_versao(assinatura->comentario_confiavel, versao))
    co_return recusa(fmt::format("o comentário confiável \"{}\" não traz version:{}",
                                 assinatura->comentario_confiavel, versao));

  if (opcoes.programa.empty()) co_return recusa("o arquivo do programa é desconhecido");
  auto pasta = PastaDownload::criar(opcoes.programa);
  if (!pasta) co_return recusa(fmt::format("download: {}", pasta.error().mensagem()));
  const std::filesystem::path baixado = pasta->caminho() / "pacote";
  // Declared after pasta, so it is destroyed first and its file is closed before the folder is
  // removed.
  DestinoArquivoNovo destino(baixado);
  auto pedido_pacote = base::Requisicao::get(pacote->second.url);
  pedido_pacote.tempo_total = opcoes.limite_pacote;
  auto download = co_await cliente.baixar_async(std::move(pedido_pacote), destino,
                                                {.limite_bytes = opcoes.tamanho_maximo});
  if (!download) co_return recusa(fmt::format("download: {}", download.error().mensagem()));
  // A completed transfer can still be an HTTP error, so the status is tested before the file is
  // treated as a package.
  if (!download->sucesso())
    co_return recusa(fmt::format("download: HTTP {}", base::exibir_status(download->cabeca.status)));

  // The values are copied into the lambda, which runs on another thread. Verifying and installing
  // in one job keeps the order fixed: a bad signature returns before the program file is touched.
  auto verificar_e_colocar = [chave = *chave, assinatura = *assinatura, baixado,
                              programa = opcoes.programa]() -> base::Resultado<void> {
    if (auto ok = verificar_minisign(chave, assinatura, baixado); !ok) return ok;
    return instalar(baixado, programa);
  };
  auto instalado = co_await base::run_blocking(verificar_e_colocar);
  if (!instalado) co_return recusa(instalado.error().mensagem());
  co_return Verificacao::instalada;
}

}  // namespace lexoria::app
