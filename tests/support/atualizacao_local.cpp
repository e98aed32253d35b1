/*
 * Serves an update feed and its packages from memory through two public GET routes. A test
 * publishes the package first, since that call returns the URL the feed must carry, then builds
 * the feed and sets it. Handlers and setters share one mutex, so a change shows in the next
 * request.
 */
#include "tests/support/atualizacao_local.h"

#include "base/codificacao.h"

namespace lexoria::teste {

std::shared_ptr<AtualizacaoLocal> AtualizacaoLocal::instalar(ServicoLocal& servico,
                                                             std::string prefixo) {
  std::shared_ptr<AtualizacaoLocal> a(new AtualizacaoLocal(servico, std::move(prefixo)));
  servico.rota("GET", a->caminho_feed(), [a](const PedidoRecebido&) {
    std::lock_guard trava(a->mutex_);
    if (!a->feed_) return RespostaLocal::json({{"message", "nenhuma versão publicada"}}, 404);
    return RespostaLocal::json(*a->feed_);
  }, {.publica = true});
  servico.rota("GET", "/atualizacoes/{nome}", [a](const PedidoRecebido& pedido) {
    std::lock_guard trava(a->mutex_);
    auto it = a->pacotes_.find(pedido.parametro("nome").value_or(""));
    if (it == a->pacotes_.end()) return RespostaLocal::texto("", 404);
    return RespostaLocal::texto(it->second, 200, "application/octet-stream");
  }, {.publica = true});
  return a;
}

std::string AtualizacaoLocal::url_feed() const { return servico_.url(caminho_feed()); }

// Publishing under a name already in use replaces its bytes and keeps the URL. The name goes into
// the URL as given, without escaping.
std::string AtualizacaoLocal::publicar_pacote(const std::string& nome, std::string bytes) {
  std::lock_guard trava(mutex_);
  pacotes_[nome] = std::move(bytes);
  return servico_.url("/atualizacoes/" + nome);
}

void AtualizacaoLocal::definir_feed(std::optional<nlohmann::json> feed) {
  std::lock_guard trava(mutex_);
  feed_ = std::move(feed);
}

nlohmann::json AtualizacaoLocal::feed(const std::string& versao, const std::string& plataforma,
                                      const std::string& url, std::string_view minisig) {
  // The signature is the Base64 of the whole text, line breaks included, so a reader must decode
  // it before parsing.
  return {{"version", versao},
          {"notes", "Correções."},
          {"pub_date", "2025-05-01T12:00:00Z"},
          {"platforms", {{plataforma, {{"url", url}, {"signature", base::base64_codificar(minisig)}}}}}};
}

}  // namespace lexoria::teste
