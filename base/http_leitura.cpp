// The callbacks that read a reply, and the head they make of it.
#include "base/http_leitura.h"

#include <fmt/format.h>

#include "base/http_status.h"

namespace base::detail {

namespace {

// Returns a view into the same line, so the caller must copy it before curl reuses the buffer.
// Line ends are cut only at the back.
std::string_view aparar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

int Transferencia::status() const {
  // Stays 0 until a status line has arrived.
  long codigo = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &codigo);
  return static_cast<int>(codigo);
}

CabecaResposta Transferencia::montar_cabeca() const {
  CabecaResposta c;
  c.status = status();
  c.motivo = std::string(frase_status(c.status));
  c.cabecalhos = cabecalhos;
  // curl reports -1 for an unknown length; `tamanho` then stays absent, while an announced 0 is
  // kept.
  curl_off_t tamanho = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &tamanho) ==
          CURLE_OK &&
      tamanho >= 0)
    c.tamanho = static_cast<std::uint64_t>(tamanho);
  return c;
}

bool Transferencia::abrir_destino() {
  cabeca = montar_cabeca();
  if (cabeca.status < 200 || cabeca.status > 299) {
    // Tells `executar` that the write error about to follow is a choice, not a failure.
    recusado = true;
    return false;
  }
  aberto = true;
  if (auto r = destino->abrir(cabeca); !r) {
    erro = std::move(r.error());
    return false;
  }
  return true;
}

size_t Transferencia::ao_cabecalho(char* dados, size_t tamanho, size_t n, void* arg) {
  auto* self = static_cast<Transferencia*>(arg);
  std::string_view linha(dados, tamanho * n);
  // A new status line starts a new reply (after a 100 or a followed
  // redirect): only the last reply's headers count.
  if (linha.starts_with("HTTP/")) {
    self->cabecalhos.limpar();
  } else if (linha == "\r\n" || linha == "\n") {
    // The end of a head. Interim (1xx) and redirect heads go on to the
    // next one; a final 2xx is all the caller wanted.
    const int status = self->status();
    // Returning 0 makes curl stop with a write error, which the flag lets `executar` turn into
    // success.
    if (self->parar_na_cabeca_2xx && status >= 200 && status <= 299) {
      self->parado_na_cabeca = true;
      return 0;
    }
  } else if (auto dois_pontos = linha.find(':');
             dois_pontos != std::string_view::npos) {
    self->cabecalhos.adicionar(
        std::string(aparar(linha.substr(0, dois_pontos))),
        std::string(aparar(linha.substr(dois_pontos + 1))));
  }
  return tamanho * n;
}

size_t Transferencia::ao_corpo(char* dados, size_t tamanho, size_t n, void* arg) {
  auto* self = static_cast<Transferencia*>(arg);
  size_t total = tamanho * n;
  if (self->cancelado()) return 0;
  if (!self->destino) {
    // With a limit of 10, 6 bytes held and 8 arriving, 4 are kept and the call stops. A body of
    // exactly 10 is not cut.
    if (self->limite_corpo && self->corpo.size() + total > *self->limite_corpo) {
      self->corpo.append(dados, *self->limite_corpo - self->corpo.size());
      self->cortado = true;
      return 0;
    }
    self->corpo.append(dados, total);
    return total;
  }
  // The first piece opens the destination, as the final head is known by then.
  if (!self->aberto && !self->abrir_destino()) return 0;
  const auto& opcoes = *self->opcoes;
  // Tested before writing, so no byte of the piece that crosses the limit reaches the destination.
  if (opcoes.limite_bytes && self->bytes + total > *opcoes.limite_bytes) {
    self->erro = Erro(fmt::format("reply body larger than {} bytes",
                                  *opcoes.limite_bytes));
    return 0;
  }
  if (auto r = self->destino->escrever({dados, total}); !r) {
    self->erro = std::move(r.error());
    return 0;
  }
  // Counted only once the destination has accepted the piece.
  self->bytes += total;
  if (opcoes.ao_receber) opcoes.ao_receber(self->bytes, self->cabeca.tamanho);
  return total;
}

int Transferencia::ao_progresso(void* arg, curl_off_t, curl_off_t, curl_off_t,
                                curl_off_t) {
  // A nonzero result makes curl abort the transfer.
  return static_cast<Transferencia*>(arg)->cancelado() ? 1 : 0;
}

}  // namespace base::detail
