#pragma once
// The safety rules held against every navigation and click of a job. They
// fail closed: a playbook that declares no interdiction may neither navigate
// nor click, and an entry that normalises to nothing matches everything.
// Entries and inputs are compared only in `normalizar_texto` form, normalised
// afresh at each call; the playbook is never changed.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/playbook/playbook.h"

namespace lexoria {

// What the page probe found about the element a step would act on.
struct AlvoClique {
  std::string seletor;  // the step's selector as the playbook wrote it
  std::string texto;    // the element's readable text; empty when it has none
  // The `nunca_clicar` entries, as written and in playbook order, that the
  // element matches in the page.
  std::vector<std::string> casou;
  bool form_post = false;  // inside a form that submits with POST

  bool operator==(const AlvoClique&) const = default;
};

// Success, or the refusal text naming the rule that fired. The caller must
// not perform the action when refused.
using Veredito = std::expected<void, std::string>;

// Judges a URL about to be navigated to, placeholders already filled.
Veredito checar_url(const Interdicoes& regras, std::string_view url);

// Judges the element a `clicar` or `baixar` step would act on.
Veredito checar_clique(const Interdicoes& regras, const AlvoClique& alvo);

// The fragment test of `checar_url` alone, with the entries normalised once:
// a URL is held when its normalised form, as given or percent-decoded,
// contains a normalised entry. The network brake judges every request of the
// court's browser with it, so a request and a navigation get the same answer.
class CasadorNuncaUrl {
 public:
  explicit CasadorNuncaUrl(const std::vector<std::string>& nunca_url);

  // The first entry, as written, that `url` holds; none when it holds none.
  const std::string* casar(std::string_view url) const;
  bool vazio() const { return entradas_.empty(); }

 private:
  struct Entrada {
    std::string escrita;
    std::string normalizada;
  };
  std::vector<Entrada> entradas_;
};

// The strings the network brake builds its request patterns from: for each
// `nunca_url` entry, its lower-case form when that differs, then the entry as
// written. Not escaped; blanks and accents are left alone.
std::vector<std::string> variantes_nunca_url(const Interdicoes& regras);

}  // namespace lexoria
