/*
 * Turns Drive API addresses into requests and replies into typed results or errors. An address
 * from endpoint_url or download_url goes through ApiClient::request, which decides on the token,
 * and is then sent. JSON replies pass through read_envelope, and callers that need a record add
 * require_data. Downloads skip the envelope and follow redirects themselves, judging each new
 * address with same_origin before it is asked for.
 */
#include "agent/drive-core/src/api/client.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/codificacao.h"
#include "base/pool_bloqueio.h"
#include "base/texto.h"

namespace drive_core {

namespace {

constexpr int kMaxRedirects = 10;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Compared member by member as text, so the values must be normalised first: origin_of lowercases
// scheme and host and writes out a default port, which makes https with host H equal to https, h
// and 443.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Scheme, host and port of an absolute http(s) URL; nothing for other forms.
std::optional<Origin> origin_of(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = lower(url.substr(0, colon));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  // The authority ends at the first slash, question mark or hash, so a host name later in the path
  // or query can't be taken for the real one.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info goes before the port is looked for: in user:pw@h the last colon belongs to the
  // password, and splitting there would give the host "user".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host has colons of its own, so the port is read only after the closing
  // bracket: [::1]:8080 gives host [::1] and port 8080.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = lower(host);
  o.port = port.empty() ? (o.scheme == "https" ? "443" : "80") : std::string(port);
  return o;
}

bool is_absolute_http(std::string_view url) { return origin_of(url).has_value(); }

// Where a Location header leads from `current`.
std::string resolve_location(std::string_view current, std::string_view location) {
  if (is_absolute_http(location)) return std::string(location);
  const auto scheme_end = current.find("://");
  if (location.starts_with("//")) {
    return std::string(current.substr(0, scheme_end + 1)) + std::string(location);
  }
  const auto path_start = current.find('/', scheme_end + 3);
  const std::string_view origin =
      path_start == std::string_view::npos ? current : current.substr(0, path_start);
  if (location.starts_with('/')) return std::string(origin) + std::string(location);
  std::string_view path =
      path_start == std::string_view::npos ? std::string_view("/") : current.substr(path_start);
  // The query goes first, or a slash inside it would count as the last one: /a/b?x=/y must give
  // /a/, not /a/b?x=/.
  path = path.substr(0, path.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  return std::string(origin) + std::string(path) + std::string(location);
}

// The checks stand in order of precedence. A success may still hold an empty optional, because an
// envelope can succeed without data; the caller decides whether that will do.
template <class T, class Parse>
Result<std::optional<T>> read_envelope(const base::Resposta& reply, Parse parse) {
  // Nothing in the body can outweigh these two statuses.
  if (reply.status == 401) return std::unexpected(to_error(AuthExpired{}));
  if (reply.status == 404) return std::unexpected(to_error(NotFound{}));
  if (reply.corpo_cortado) {
    return std::unexpected(base::Erro(fmt::format("reply body larger than {} bytes", kMaxReplyBytes)));
  }
  // The body is read as text: bytes that are not UTF-8 become U+FFFD rather
  // than failing a reply that is otherwise sound.
  auto envelope = parse(base::decodificar_utf8_com_perdas(reply.corpo));
  if (!envelope) return std::unexpected(invalid_json_error(reply.corpo, reply.status));
  // Both must agree: a 500 whose body says success is true still becomes an error, and so does a
  // 200 that says false.
  if (envelope->success && reply.status >= 200 && reply.status <= 299) {
    return std::move(envelope->data);
  }
  std::string message = envelope->message.value_or(
      fmt::format("API error ({})", base::exibir_status(reply.status)));
  // Only a readable envelope gets here, so a 422 whose body is not JSON is reported as invalid
  // JSON and not as a mismatch.
  if (reply.status == 422) return std::unexpected(to_error(EtagMismatch{std::move(message)}));
  return std::unexpected(Erro(std::move(message)));
}

template <class T>
Result<T> require_data(Result<std::optional<T>> data) {
  if (!data) return std::unexpected(std::move(data.error()));
  if (!*data) return base::falha("API response without data");
  return std::move(**data);
}

}  // namespace

ApiClient::ApiClient(std::string base_url, std::string token, ApiTimeouts timeouts)
    : base_url_(std::move(base_url)), token_(std::move(token)), timeouts_(timeouts) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  base::ConfigCliente config;
  config.user_agent = std::string(kDriveUserAgent);
  config.tempo_conexao = timeouts_.connect;
  // Redirects are followed by hand, so the token never leaves the origin.
  config.seguir_redirecionamentos = false;
  http_ = std::make_shared<base::ClienteHttp>(config);
}

base::Requisicao ApiClient::request(std::string method, std::string url,
                                    std::optional<std::chrono::milliseconds> total_timeout) const {
  base::Requisicao r;
  r.metodo = std::move(method);
  // Has to come before the move below, which leaves `url` unspecified. A URL without a readable
  // origin counts as foreign and gets no token.
  if (same_origin(base_url_, url)) r.token = token_;
  r.url = std::move(url);
  r.tempo_total = total_timeout;
  // Replies are JSON read whole into memory; content downloads stream to a
  // file and are bounded by the node's size instead.
  r.limite_corpo = kMaxReplyBytes;
  return r;
}

std::string endpoint_url(std::string_view base, std::string_view endpoint) {
  while (endpoint.starts_with('/')) endpoint.remove_prefix(1);
  return fmt::format("{}/{}", base, endpoint);
}

// The id wins when both are set, and an empty text counts as absent for either. Encoding keeps the
// id one path segment: "a/b" becomes files/a%2Fb/content.
Result<std::string> download_url(std::string_view base, const DriveNode& node) {
  if (node.entity_id && !node.entity_id->empty()) {
    return endpoint_url(base, fmt::format("files/{}/content", base::percent_codificar(*node.entity_id)));
  }
  if (node.content_url && !node.content_url->empty()) {
    const std::string& url = *node.content_url;
    if (url.starts_with("http://") || url.starts_with("https://")) return url;
    return endpoint_url(base, url);
  }
  return base::falha(fmt::format("file node without entity_id: {}", node.path));
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto oa = origin_of(a);
  const auto ob = origin_of(b);
  return oa && ob && *oa == *ob;
}

Erro invalid_json_error(std::string_view body, int status) {
  const std::string text = base::decodificar_utf8_com_perdas(body);
  std::size_t end = 0;
  // Counts characters, not bytes: after a lead byte the inner loop takes the continuation bytes,
  // whose top two bits are 10. For "ç" (C3 A7), A7 & C0 is 80, so both bytes stay together and the
  // cut can't split a character.
  for (int characters = 0; end < text.size() && characters < 200; ++characters) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return Erro(fmt::format("API returned invalid JSON ({}): {}", base::exibir_status(status),
                          std::string_view(text).substr(0, end)));
}

Result<DriveNode> api_read_envelope(const base::Resposta& reply) {
  return require_data(read_envelope<DriveNode>(reply, parse_node_envelope));
}

Result<TreeResponse> api_read_tree_envelope(const base::Resposta& reply) {
  return require_data(read_envelope<TreeResponse>(reply, parse_tree_envelope));
}

Result<ChangesResponse> api_read_changes_envelope(const base::Resposta& reply) {
  return require_data(read_envelope<ChangesResponse>(reply, parse_changes_envelope));
}

// Leaves require_data out, so success without data is enough; data that is present is parsed and
// dropped.
Result<void> api_read_value_envelope(const base::Resposta& reply) {
  auto data = read_envelope<nlohmann::json>(reply, parse_value_envelope);
  if (!data) return std::unexpected(std::move(data.error()));
  return {};
}

Result<DriveNode> api_resolve_blocking(const ApiClient& client, std::string_view path) {
  auto request = client.request("GET", endpoint_url(client.base_url(), "resolve"),
                                client.timeouts().request);
  request.consulta = {{"path", std::string(path)}};
  auto reply = client.http().enviar(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return api_read_envelope(*reply);
}

// Takes shared ownership and a path by value because the coroutine may be suspended while the call
// runs; the function object copies both, so neither can dangle.
base::Tarefa<Result<DriveNode>> api_resolve(std::shared_ptr<const ApiClient> client,
                                            std::string path) {
  // A named function object: g++ 12 mishandles a capturing lambda temporary
  // inside a co_await expression.
  auto call = [client, path] { return api_resolve_blocking(*client, path); };
  auto result = co_await base::run_blocking(std::move(call));
  co_return result;
}

Result<base::ResultadoDownload> api_download_to_file(
    const ApiClient& client, const DriveNode& node, const std::filesystem::path& destination,
    std::optional<std::chrono::milliseconds> total_timeout, const base::OpcoesDownload& options,
    const std::atomic<bool>* cancel) {
  auto url = download_url(client.base_url(), node);
  if (!url) return std::unexpected(std::move(url.error()));
  std::string current = std::move(*url);
  // Once a redirect has left the API's origin the token stays behind, even
  // if a later hop comes back.
  bool left_origin = false;
  for (int hop = 0;; ++hop) {
    left_origin = left_origin || !same_origin(client.base_url(), current);
    auto request = client.request("GET", current, total_timeout);
    // request() looks at the current address only and would attach the token again after a return
    // to the API's origin.
    if (left_origin) request.token.reset();
    request.cancelar = cancel;
    auto result = client.http().baixar_para_arquivo(request, destination, options);
    if (!result) return result;
    const int status = result->cabeca.status;
    const auto location = result->cabeca.cabecalhos.obter("Location");
    const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 ||
                           status == 308) && location && !location->empty();
    // Hop 0 is the first request, so at most 11 are sent. At the limit the last redirect reply
    // itself is returned, not an error, so callers must check the status.
    if (!redirect || hop == kMaxRedirects) return result;
    current = resolve_location(current, *location);
  }
}

}  // namespace drive_core
