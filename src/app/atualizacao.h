#pragma once
// One update check: read the release feed, and when it names a newer
// version for this platform, download its package, check the minisign
// signature against the configured public key, and only then put the
// package in place of the program file by an atomic rename. A refused or
// failed check leaves the program untouched and says why.
//
// The feed:
//   {"version": "0.3.9", "notes": "...", "pub_date": "2025-05-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...",
//                                   "signature": "<Base64 of the .minisig file>"}}}
// The signature's trusted comment must hold the word "version:<version>",
// so a package signed for an older version cannot be offered as a newer one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/erro.h"
#include "base/http_resposta.h"
#include "base/tarefa.h"

namespace lexoria::app {

struct PacotePlataforma {
  std::string url;
  std::string signature;
};

struct FeedAtualizacao {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, PacotePlataforma> platforms;
};

// This build's key in `platforms`: "linux-x86_64", "windows-x86_64", ...
std::string_view plataforma_do_pacote();

// Whether `candidata` is a later version than `atual`; both are dotted
// numbers ("0.3.10" is later than "0.3.9"). Anything else is an error.
base::Resultado<bool> versao_mais_nova(std::string_view candidata, std::string_view atual);

struct OpcoesVerificacao {
  std::string url_feed;
  // The minisign public key as configured (see ler_chave_minisign).
  std::string chave_publica;
  // The file the package replaces; its folder holds the download.
  std::filesystem::path programa;
  std::string versao_atual;
  std::string plataforma{plataforma_do_pacote()};
  std::chrono::milliseconds limite_feed{std::chrono::seconds(60)};
  std::chrono::milliseconds limite_pacote{std::chrono::minutes(30)};
  std::uint64_t tamanho_maximo = 512ull << 20;
};

enum class Verificacao { sem_atualizacao, instalada };

// A folder of the package's own beside the program (on its file system, for
// the final rename), made with a random name and mode 0700 so no one else
// can reach into it; removed with whatever is left in it.
class PastaDownload {
 public:
  static base::Resultado<PastaDownload> criar(const std::filesystem::path& programa);
  PastaDownload(PastaDownload&& outra) noexcept : caminho_(std::move(outra.caminho_)) { outra.caminho_.clear(); }
  PastaDownload& operator=(PastaDownload&&) = delete;
  ~PastaDownload();

  const std::filesystem::path& caminho() const { return caminho_; }

 private:
  explicit PastaDownload(std::filesystem::path caminho) : caminho_(std::move(caminho)) {}
  std::filesystem::path caminho_;
};

// A download into a file this destination creates itself, mode 0600: an
// existing file or a link at that name fails the transfer instead of being
// written through.
class DestinoArquivoNovo final : public base::DestinoCorpo {
 public:
  explicit DestinoArquivoNovo(std::filesystem::path caminho) : caminho_(std::move(caminho)) {}
  ~DestinoArquivoNovo() override;
  DestinoArquivoNovo(const DestinoArquivoNovo&) = delete;
  DestinoArquivoNovo& operator=(const DestinoArquivoNovo&) = delete;

  base::Resultado<void> abrir(const base::CabecaResposta& cabeca) override;
  base::Resultado<void> escrever(std::span<const char> pedaco) override;
  // Flushed to disk before it is closed.
  base::Resultado<void> fechar() override;

 private:
  std::filesystem::path caminho_;
  int fd_ = -1;
};

// The check, as a task; network and files run on the blocking pool.
base::Tarefa<base::Resultado<Verificacao>> verificar_e_instalar(OpcoesVerificacao opcoes);

}  // namespace lexoria::app
