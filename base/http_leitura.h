#pragma once
// Reading a reply through curl's callbacks: the last head's headers, the body
// into memory or into a DestinoCorpo, and the early stops. For the client only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "base/erro.h"
#include "base/http_resposta.h"

namespace base::detail {

// Everything one transfer's callbacks share.
struct Transferencia {
  CURL* easy = nullptr;
  Cabecalhos cabecalhos;
  std::string corpo;
  const std::atomic<bool>* cancelar = nullptr;
  std::optional<std::size_t> limite_corpo;
  bool cortado = false;  // the body passed `limite_corpo`
  bool parar_na_cabeca_2xx = false;
  bool parado_na_cabeca = false;  // a 2xx head arrived and the call ended there

  // Streamed mode.
  DestinoCorpo* destino = nullptr;
  const OpcoesDownload* opcoes = nullptr;
  CabecaResposta cabeca;
  bool aberto = false;
  bool recusado = false;  // non-2xx head: the body is deliberately not read
  std::uint64_t bytes = 0;

  std::optional<Erro> erro;  // raised by one of our callbacks

  bool cancelado() const { return cancelar && cancelar->load(); }

  int status() const;
  CabecaResposta montar_cabeca() const;
  // Called once a streamed reply's head is in: opens the destination for a
  // 2xx. False when the body is not to be read (another status, or the
  // destination failed to open).
  bool abrir_destino();

  // curl's callbacks; `arg` is the Transferencia.
  static size_t ao_cabecalho(char* dados, size_t tamanho, size_t n, void* arg);
  static size_t ao_corpo(char* dados, size_t tamanho, size_t n, void* arg);
  static int ao_progresso(void* arg, curl_off_t, curl_off_t, curl_off_t,
                          curl_off_t);
};

}  // namespace base::detail
