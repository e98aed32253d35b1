#include "src/playbook/interdicoes.h"

#include <fmt/format.h>

#include "base/codificacao.h"
#include "base/texto.h"
#include "src/playbook/texto.h"

namespace lexoria {

namespace {

std::unexpected<std::string> recusa(std::string texto) {
  return std::unexpected<std::string>(std::move(texto));
}

// `so_leitura` alone does not count: a playbook must name what it forbids,
// or it may do nothing at all.
bool sem_interdicoes(const Interdicoes& regras) {
  return regras.nunca_clicar.empty() && regras.nunca_texto.empty() &&
         regras.nunca_url.empty();
}

bool e_controle(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Browsers drop blanks and control characters from a URL and read the scheme
// without regard to case, so " JaVa\tscript:" is still a script URL. The test
// looks at the URL the way the browser will.
bool esquema_http(std::string_view url) {
  static constexpr std::string_view kHttp = "http://";
  static constexpr std::string_view kHttps = "https://";
  std::string compacto;
  // Only the first eight bytes of the compact form can decide the test.
  while (!url.empty() && compacto.size() < kHttps.size()) {
    const base::PontoUtf8 ponto = base::decodificar_ponto(url);
    const std::string_view letra = url.substr(0, ponto.tamanho);
    url.remove_prefix(ponto.tamanho);
    if (base::e_espaco_unicode(ponto.ponto) || e_controle(ponto.ponto)) {
      continue;
    }
    compacto += minusculas(letra);
  }
  return compacto.starts_with(kHttp) || compacto.starts_with(kHttps);
}

bool contem(std::string_view texto, std::string_view parte) {
  return texto.find(parte) != std::string_view::npos;
}

}  // namespace

CasadorNuncaUrl::CasadorNuncaUrl(const std::vector<std::string>& nunca_url) {
  entradas_.reserve(nunca_url.size());
  for (const std::string& entrada : nunca_url) {
    entradas_.push_back({entrada, normalizar_texto(entrada)});
  }
}

const std::string* CasadorNuncaUrl::casar(std::string_view url) const {
  if (entradas_.empty()) return nullptr;
  // The portal decodes percent escapes before it acts on a path, so a word
  // written as "%70eticionar" reaches it as "peticionar": both forms are held
  // against the rules.
  const std::string como_dada = normalizar_texto(url);
  const std::string decodificada = normalizar_texto(base::percent_decodificar(url));
  for (const Entrada& e : entradas_) {
    if (contem(como_dada, e.normalizada) || contem(decodificada, e.normalizada)) {
      return &e.escrita;
    }
  }
  return nullptr;
}

Veredito checar_url(const Interdicoes& regras, std::string_view url) {
  if (sem_interdicoes(regras)) {
    return recusa("playbook sem interdições declaradas");
  }
  if (!esquema_http(url)) {
    return recusa(fmt::format("esquema não é http/https: {}", url));
  }
  const CasadorNuncaUrl casador(regras.nunca_url);
  if (const std::string* entrada = casador.casar(url)) {
    return recusa(fmt::format("nunca_url: {}", *entrada));
  }
  return {};
}

Veredito checar_clique(const Interdicoes& regras, const AlvoClique& alvo) {
  if (sem_interdicoes(regras)) {
    return recusa("playbook sem interdições declaradas");
  }
  if (!alvo.casou.empty()) {
    return recusa(fmt::format("nunca_clicar: {}", alvo.casou.front()));
  }
  // Whole-selector equality only: whether a longer selector reaches a
  // forbidden element is for the page to say, through `casou`.
  const std::string seletor = normalizar_texto(alvo.seletor);
  for (const std::string& entrada : regras.nunca_clicar) {
    if (normalizar_texto(entrada) == seletor) {
      return recusa(fmt::format("nunca_clicar: {}", entrada));
    }
  }
  const std::string texto = normalizar_texto(alvo.texto);
  if (!texto.empty()) {
    for (const std::string& entrada : regras.nunca_texto) {
      if (contem(texto, normalizar_texto(entrada))) {
        return recusa(fmt::format("nunca_texto: {}", entrada));
      }
    }
    return {};
  }
  if (regras.so_leitura) {
    return recusa(alvo.form_post
                      ? "suspeito: elemento sem texto em formulário POST"
                      : "suspeito: elemento sem rótulo legível");
  }
  return {};
}

std::vector<std::string> variantes_nunca_url(const Interdicoes& regras) {
  std::vector<std::string> variantes;
  variantes.reserve(regras.nunca_url.size());
  for (const std::string& entrada : regras.nunca_url) {
    std::string baixa = minusculas(entrada);
    if (baixa != entrada) {
      variantes.push_back(std::move(baixa));
    }
    variantes.push_back(entrada);
  }
  return variantes;
}

}  // namespace lexoria
