/*
 * Sends one hand-built gRPC request through libcurl and gathers what comes back. The caller builds
 * the body with grpc_frame and hands it to raw_grpc_call, which posts it unchanged. While
 * curl_easy_perform runs, the two callbacks fill the same RawGrpcReply. A failed exchange shows as
 * transferred false, a gRPC error as transferred true with a nonzero grpc_status.
 */
#include "raw_grpc.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <string_view>

namespace tarvik::testing {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Response headers and trailers arrive here line by line.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<RawGrpcReply*>(user);
  std::string_view line(data, size * count);
  // Splitting at the first colon keeps later colons in the value; the HTTP status line and the
  // blank line have none and are skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto name = line.substr(0, colon);
    auto value = trimmed(line.substr(colon + 1));
    // A later line overwrites an earlier one, so a status in the trailers wins over one in the
    // headers. The copy gives atoi the terminating null that a view lacks.
    if (name == "grpc-status") reply->grpc_status = std::atoi(std::string(value).c_str());
    if (name == "grpc-message") reply->grpc_message = std::string(value);
  }
  // Any other count makes libcurl abort the transfer.
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<RawGrpcReply*>(user)->body.append(data, size * count);
  return size * count;
}

}  // namespace

std::string grpc_frame(std::uint8_t flag, const std::string& message) {
  std::string out(1, static_cast<char>(flag));
  auto n = static_cast<std::uint32_t>(message.size());
  // Big-endian length: a 258-byte message gives 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out + message;
}

RawGrpcReply raw_grpc_call(const std::string& socket_path, const std::string& path, const std::string& body,
                           const std::vector<std::string>& extra_headers, std::chrono::seconds deadline) {
  RawGrpcReply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return reply;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/grpc");
  headers = curl_slist_append(headers, "te: trailers");
  for (const auto& h : extra_headers) headers = curl_slist_append(headers, h.c_str());
  const std::string url = "http://localhost" + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so the body must outlive the transfer. The
  // explicit size matters because the prefix usually holds zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  reply.transferred = curl_easy_perform(curl) == CURLE_OK;
  // The transfer reads this list, so it is freed after the perform call.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace tarvik::testing
