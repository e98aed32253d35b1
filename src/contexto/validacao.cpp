/*
 * Turns the values collected from a court page into the result object, or refuses them with a text
 * for the user. The process number is compared first, so nothing is built from a page that shows
 * another process. The cover fields, the movements and the documents follow, and one bad movement
 * or document refuses the whole result. Missing and non-text values both read as empty text
 * through buscar and texto_de, which leaves each caller to decide whether empty is allowed.
 */
#include "src/contexto/validacao.h"

#include <fmt/format.h>

#include "base/texto.h"

namespace lexoria {

namespace {

constexpr std::string_view kNumeroDivergente =
    "O número do processo exibido no tribunal não corresponde à consulta solicitada.";
constexpr std::string_view kMovimentacoesInvalidas = "Lista de movimentações inválida";
constexpr std::string_view kSemColunas = "Movimentação sem as colunas data e texto";
constexpr std::string_view kSemDataOuTexto =
    "Movimentação sem data ou texto; revise o roteiro do tribunal.";
constexpr std::string_view kPdfsInvalidos = "Lista de PDFs inválida";
constexpr std::string_view kSemArquivo =
    "O tribunal devolveu um link, mas nenhum arquivo foi baixado.";
constexpr std::string_view kNadaEncontrado =
    "A consulta não trouxe dados nem documentos do processo.";

using Json = nlohmann::json;

// One-element arrays are unwrapped (the national platform wraps single
// values so); only a string has a text.
const Json* desembrulhar(const Json* v) {
  while (v && v->is_array() && v->size() == 1) v = &(*v)[0];
  return v;
}

// Null, a number, an object or an array of several elements all give the empty string; a blank
// text does too, once trimmed.
std::string texto_de(const Json* v) {
  v = desembrulhar(v);
  if (!v || !v->is_string()) return {};
  return std::string(base::aparar(v->get_ref<const std::string&>()));
}

const Json* buscar(const DadosColetados& dados, const std::string& nome) {
  auto it = dados.find(nome);
  return it == dados.end() ? nullptr : &it->second;
}

base::Resultado<Json> recusar(std::string_view texto) { return base::falha(std::string(texto)); }

// The date is cut by byte position, and a cut inside a multi-byte character would leave broken
// UTF-8.
bool so_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

base::Resultado<Json> validar_contexto(DadosColetados dados, std::string_view numero_pedido) {
  const std::string mostrado = base::somente_digitos(texto_de(buscar(dados, "numero_cnj")));
  // The length test also stops two empty or equally short numbers from passing as equal.
  if (mostrado.size() != 20 || mostrado != base::somente_digitos(numero_pedido)) {
    return recusar(kNumeroDivergente);
  }

  Json capa = Json::object();
  for (const char* campo : {"classe", "assunto", "vara", "comarca"}) {
    std::string texto = texto_de(buscar(dados, fmt::format("capa_{}", campo)));
    if (!texto.empty()) capa[campo] = std::move(texto);
  }

  Json movimentacoes = Json::array();
  if (const Json* linhas = buscar(dados, "movimentacoes")) {
    if (!linhas->is_array()) return recusar(kMovimentacoesInvalidas);
    for (const Json& linha : *linhas) {
      if (!linha.is_array()) return recusar(kSemColunas);
      // The size is tested first because operator[] on a const array does not check its bounds.
      std::string data = texto_de(linha.size() > 0 ? &linha[0] : nullptr);
      std::string texto = texto_de(linha.size() > 1 ? &linha[1] : nullptr);
      // Counts bytes: 1/2/2024 has 8 and is refused, while 2024-12-31 has 10 and goes on
      // unchanged.
      if (data.size() != 10) return recusar(kSemDataOuTexto);
      if (data[2] == '/' && data[5] == '/' && so_ascii(data)) {
        // 31/12/2024 gives 2024, 12 and 31, joined as 2024-12-31.
        data = fmt::format("{}-{}-{}", data.substr(6, 4), data.substr(3, 2), data.substr(0, 2));
      }
      if (texto.empty()) return recusar(kSemDataOuTexto);
      Json id = nullptr;
      if (linha.size() >= 3) {
        const Json* terceira = desembrulhar(&linha[2]);
        // A blank text gives the id "", while a null or any other type leaves it null.
        if (terceira->is_string()) id = texto_de(terceira);
      }
      movimentacoes.push_back({{"data", std::move(data)}, {"id", std::move(id)}, {"texto", std::move(texto)}});
    }
  }

  Json pecas = Json::array();
  if (auto it = dados.find("pecas"); it != dados.end()) {
    if (!it->second.is_array()) return recusar(kPdfsInvalidos);
    for (const Json& peca : it->second) {
      const Json* conteudo = peca.is_object() && peca.contains("conteudo_base64")
                                 ? &peca["conteudo_base64"]
                                 : nullptr;
      if (!conteudo || !conteudo->is_string() || conteudo->get_ref<const std::string&>().empty()) {
        return recusar(kSemArquivo);
      }
    }
    // Moved only after the loop has read every document.
    pecas = std::move(it->second);
  }

  if (capa.empty() && movimentacoes.empty() && pecas.empty()) return recusar(kNadaEncontrado);

  // nlohmann's object keeps its keys in byte order.
  return Json{{"capa", std::move(capa)},
              {"movimentacoes", std::move(movimentacoes)},
              {"numero_cnj", std::string(numero_pedido)},
              {"pecas", std::move(pecas)}};
}

}  // namespace lexoria
