#pragma once
// The page scripts the executor runs inside the court tab: the click probe,
// the extraction scripts, the download-target script and the PDF download.
// Each is a fixed text of this program; the values it needs are written into
// it only as JSON literals, never as raw text, so nothing a playbook or a page
// holds can change what a script does.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lexoria {

// A value as a JavaScript literal (its compact JSON text; ill-formed UTF-8
// replaced by U+FFFD).
std::string literal_js(const nlohmann::json& valor);

// Reads the element at `indice` among the matches of `seletor` and answers
// {existe:false} or {existe:true, texto, form_post, casou, acima, destinos,
// atingido}: `casou` holds the rules the element or an ancestor matches (or
// the control of the label it lies in, which a click on it activates),
// `acima` the labels of the controls around it (nearest first), `destinos`
// the absolute addresses of its link and form, and `atingido` what lies at
// its centre: true (itself or a descendant), null (out of view) or the same
// description of the other element.
std::string script_sonda_clique(std::string_view seletor, std::size_t indice,
                                const std::vector<std::string>& nunca_clicar);

enum class ModoExtracao { texto, html, hrefs, tabela, campos };

// Exact, case-sensitive names; anything else (or nothing) reads as texto.
ModoExtracao modo_extracao(const std::optional<std::string>& como);

std::string script_extracao(ModoExtracao modo, std::string_view seletor);

// One {url, id, nome} per match of `seletor`, in document order.
std::string script_alvos_download(std::string_view seletor);

// The text of `async function baixarPdfs(alvos, cabecalhos)`.
extern const std::string_view FONTE_BAIXAR_PDFS;

// Awaits baixarPdfs over `alvos` (a JSON list) without extra headers. Answers
// the list of downloaded documents, or {erro: message} when baixarPdfs threw,
// so the office reads the message as written.
std::string script_baixar(const nlohmann::json& alvos);

}  // namespace lexoria
