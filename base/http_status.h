#pragma once
// Status phrases and URL joining: the parts of the HTTP client that need no
// transfer.

#include <string>
#include <string_view>

namespace base {

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view frase_status(int status);
// "422 Unprocessable Entity", "599 <unknown status code>".
std::string exibir_status(int status);

// The base without its trailing "/", one "/", and the path without its
// leading "/". Nothing is encoded.
std::string juntar_url(std::string_view base, std::string_view caminho);

}  // namespace base
