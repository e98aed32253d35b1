#pragma once
// A strict pull reader over JSON text. It reads one value at a time at the
// request of the record readers (json_record.h), so a record fault is
// reported at the point where it is met, before any later syntax fault, and
// every error knows where the reader stopped.
//
// Blanks are space, tab, line feed and carriage return. Containers nest at
// most 127 deep.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_erro.h"

namespace base::json {

class LeitorTexto {
 public:
  explicit LeitorTexto(std::string_view texto) : texto_(texto) {}

  std::string_view texto() const { return texto_; }
  std::size_t indice() const { return i_; }

  // The next byte after blanks, without consuming it; empty at the end.
  std::optional<char> espiar();
  void comer() { ++i_; }

  // An error where the reader stands, or at the byte it is looking at.
  std::unexpected<ErroJson> erro(std::string mensagem) const {
    return std::unexpected<ErroJson>(ErroJson{std::move(mensagem), i_});
  }
  std::unexpected<ErroJson> erro_espiado(std::string mensagem) const {
    return std::unexpected<ErroJson>(
        ErroJson{std::move(mensagem), std::min(texto_.size(), i_ + 1)});
  }
  // Gives a record error the place where the reader stopped.
  ErroJson fixar(ErroJson e) const {
    if (!e.indice) e.indice = i_;
    return e;
  }

  // After the value: only blanks may remain.
  RJ<void> fim();

  // Scalars; each expects the reader to be looking at the value's first byte.
  RJ<std::string> ler_string();
  RJ<Numero> ler_numero();
  RJ<bool> ler_bool();
  RJ<void> ler_nulo();

  // Skips one value of any kind, checking its syntax.
  RJ<void> ignorar();
  // Reads one value of any kind; later duplicate keys replace earlier ones.
  RJ<nlohmann::json> ler_qualquer();

  // The value under the reader is of the wrong kind: describes it (reading
  // a scalar through) and fails with "invalid type: {found}, expected {esperado}".
  std::unexpected<ErroJson> tipo_invalido(std::string_view esperado);

  // Containers. `abrir` consumes '[' or '{' and counts the nesting depth;
  // `fechar` gives the level back.
  RJ<void> abrir();
  void fechar() { --profundidade_; }

  // Inside an array: is there another element? Consumes the separating comma.
  RJ<bool> ha_elemento(bool& primeiro);
  // Ends an array whose last wanted element was read.
  RJ<void> fim_lista();
  // Inside an object: is there another key? Consumes the separating comma;
  // leaves the reader on the key's opening quote.
  RJ<bool> ha_chave(bool& primeiro);
  RJ<void> dois_pontos();
  RJ<void> fim_objeto();
  // After a fault inside a container: steps over blanks and the closing byte
  // if it is next, so the fault is placed where the container would end.
  void tentar_fechar(char fecho);

 private:
  RJ<void> ident(std::string_view resto);
  RJ<void> string_crua(std::string* destino);

  std::string_view texto_;
  std::size_t i_ = 0;
  int profundidade_ = 0;
};

}  // namespace base::json
