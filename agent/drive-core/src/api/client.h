#pragma once
// The Drive API client: request addresses, the reply reader every call goes
// through, `resolve`, and content downloads.
//
// The client does not change after creation; any number of requests may run
// on it at once and share its connection pool.
//
// The device token is sent only to the API's own origin (scheme, host and
// port of the base URL). A content address on another host, or a redirect
// that leaves the origin, gets no Authorization header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/drive-core/src/api/errors.h"
#include "agent/drive-core/src/api/records.h"
#include "agent/drive-core/src/result.h"
#include "base/http_cliente.h"
#include "base/tarefa.h"

namespace drive_core {

inline constexpr std::string_view kDriveUserAgent = "Lexoria-Helper-Drive/0.2.0";
inline constexpr std::chrono::seconds kConnectTimeout{10};
// End to end, for a request whose reply is JSON.
inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr std::chrono::seconds kResolveTimeout = kRequestTimeout;
// End to end, for an upload or a content download.
inline constexpr std::chrono::seconds kTransferTimeout{1800};

// How long the client's requests may take. The application keeps these;
// tests shorten them to see each one hold against a stalled service.
struct ApiTimeouts {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds request = kRequestTimeout;
  std::chrono::milliseconds transfer = kTransferTimeout;
};
// The most a JSON reply may weigh; a 500-node listing page is far below it.
inline constexpr std::uint64_t kMaxReplyBytes = 8u << 20;

class ApiClient {
 public:
  // `base_url` loses every trailing "/"; the token is kept as given.
  ApiClient(std::string base_url, std::string token, ApiTimeouts timeouts = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  const base::ClienteHttp& http() const { return *http_; }
  const ApiTimeouts& timeouts() const { return timeouts_; }

  // A request to `url` with the token attached when `url` is on the API's
  // origin, and the given total time-out.
  base::Requisicao request(std::string method, std::string url,
                           std::optional<std::chrono::milliseconds> total_timeout) const;

 private:
  std::string base_url_;
  std::string token_;
  ApiTimeouts timeouts_;
  std::shared_ptr<base::ClienteHttp> http_;
};

// "{base}/{endpoint}" with the endpoint's leading "/" removed; nothing encoded.
std::string endpoint_url(std::string_view base, std::string_view endpoint);

// The content address of a file node: files/{entity_id}/content, else its
// `content_url` (absolute as given, relative joined to the base).
Result<std::string> download_url(std::string_view base, const DriveNode& node);

// Whether two absolute http(s) URLs share scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

// "API returned invalid JSON (200 OK): {first 200 characters of the body}".
Erro invalid_json_error(std::string_view body, int status);

// Judges a reply whose data is a `T`: 401 → AuthExpired and 404 → NotFound
// whatever the body says; then the envelope, its verdict and its message.
Result<DriveNode> api_read_envelope(const base::Resposta& reply);
Result<TreeResponse> api_read_tree_envelope(const base::Resposta& reply);
Result<ChangesResponse> api_read_changes_envelope(const base::Resposta& reply);
// The delete reply: success when `success` is true with a 2xx status.
Result<void> api_read_value_envelope(const base::Resposta& reply);

// GET resolve?path=… (20 s).
Result<DriveNode> api_resolve_blocking(const ApiClient& client, std::string_view path);
base::Tarefa<Result<DriveNode>> api_resolve(std::shared_ptr<const ApiClient> client,
                                            std::string path);

// Downloads a file node's content into `destination` (created once a 2xx
// head arrives). Redirects are followed up to a limit; the token never
// crosses to another origin. A non-2xx answer is returned as is, unread.
Result<base::ResultadoDownload> api_download_to_file(
    const ApiClient& client, const DriveNode& node, const std::filesystem::path& destination,
    std::optional<std::chrono::milliseconds> total_timeout,
    const base::OpcoesDownload& options = {}, const std::atomic<bool>* cancel = nullptr);

}  // namespace drive_core
