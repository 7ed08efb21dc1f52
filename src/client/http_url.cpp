// Base URL checks and reason phrases of the HTTP core.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "client/http.hpp"

namespace tarvik::client::http {

using util::TransportError;

namespace {

// Each failure raised in these URL checks is built here, so they all carry Kind::Builder and
// differ only in their message.
TransportError builder_error(std::string message) {
  return TransportError{TransportError::Kind::Builder, std::move(message)};
}

// Decides from the text alone, without a name lookup: "localhost", a bracketed IPv6 literal or a
// dotted IPv4 literal. Another name is refused even if it would resolve to 127.0.0.1. The host is
// taken by value because the lowercasing changes it in place.
bool is_loopback_host(std::string host) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  // A URL host keeps the brackets of an IPv6 literal, which inet_pton does not accept: "[::1]" is
  // cut to "::1". The size test keeps the inner text from being empty.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr addr{};
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &addr) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&addr);
  }
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Has a single exit once the handle exists, so the handle and both strings are released whether or
// not parsing worked.
std::expected<UrlParts, TransportError> url_parts(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::unexpected(builder_error("cannot parse the service base URL"));
  UrlParts parts;
  // libcurl needs a terminated string, which a string_view does not promise.
  std::string text(url);
  bool ok = curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  // After a failed step the && skips the later calls, and their pointers stay null; curl_free
  // accepts null.
  ok = ok && curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  ok = ok && curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  // The parts must be copied before libcurl's strings are freed below.
  if (ok) {
    parts.scheme = scheme;
    parts.host = host;
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(handle);
  if (!ok) return std::unexpected(builder_error("the service base URL is not a valid URL"));
  return parts;
}

}  // namespace

std::expected<void, TransportError> check_base_url(std::string_view url) {
  auto parts = url_parts(url);
  if (!parts) return std::unexpected(parts.error());
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && is_loopback_host(parts->host)) return {};
  return std::unexpected(builder_error(fmt::format(
      "the service base URL must use https, or http to a loopback host (got {} to host {})", parts->scheme,
      util::quote(parts->host))));
}

// The scheme plays no part, and a URL that cannot be parsed counts as not loopback.
bool is_loopback_url(std::string_view url) {
  auto parts = url_parts(url);
  return parts && is_loopback_host(parts->host);
}

// The views point at string literals, so they stay valid for the whole run. An unlisted code, such
// as 299, gets the bracketed default rather than an empty text.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace tarvik::client::http
