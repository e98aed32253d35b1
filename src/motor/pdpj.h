#pragma once
// The national judiciary platform's process query, run inside the platform's
// own logged-in page so that every request carries the page's login.

#include <cstdint>
#include <string>
#include <string_view>

namespace lexoria {

// The platform's https origin; the two URLs a query step is judged by are
// built from it.
inline constexpr std::string_view ORIGEM_PDPJ = "https://portaldeservicos.pdpj.jus.br";
// The names users know the judiciary portals and the government sign-in by,
// as the query's messages print them.
inline constexpr std::string_view DOMINIO_JUDICIARIO = "jus.br";
inline constexpr std::string_view DOMINIO_LOGIN_GOVERNO = "gov.br";

// The list and detail URLs of a query for `digitos`.
std::string url_lista_pdpj(std::string_view digitos);
std::string url_detalhe_pdpj(std::string_view digitos);

// The text of `async function consultarPdpj(cnj, baixarPdfs, tetoMs)`.
std::string fonte_consultar_pdpj();

// Runs consultarPdpj with `cnj` and `teto_ms`, baixarPdfs defined in place.
// Every exception becomes {erro: message}, so the evaluation itself only
// fails when the browser does.
std::string script_consulta_pdpj(std::string_view cnj, std::uint64_t teto_ms);

}  // namespace lexoria
