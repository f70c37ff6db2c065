/*
 * Turns the text of a network line's address into a LineUrl, or into a one-line error that quotes
 * the text. ParseLineUrl picks protocol and TLS from the scheme, then leaves the rest to
 * SplitHostPort; ParseListenAddress takes no scheme and also accepts a bare port. Both go through
 * the same host and port checks, and nothing here looks a name up or opens a connection.
 */
#include "platform/lines/net_url.h"

#include <cctype>
#include <charconv>

namespace pc {

namespace {

constexpr const char* kRfc2217Scheme = "rfc2217://";
constexpr const char* kTcpScheme = "tcp://";
constexpr const char* kRfc2217TlsScheme = "rfc2217s://";
constexpr const char* kTcpTlsScheme = "tcps://";

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Only characters that a host name or address can hold: the host goes into
// the library's description string, where a comma or a parenthesis would
// add options or layers of someone else's choosing.
bool GoodHost(const std::string& host, bool bracketed) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    // A colon passes only inside brackets, so a bare ::1:80, split at its last colon, fails here
    // on the host ::1. The casts matter because the ctype functions are undefined for negative
    // char values.
    const bool ok = bracketed ? (std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')
                              : (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_');
    if (!ok) return false;
  }
  return true;
}

bool ParsePort(const std::string& s, bool zeroOk, uint16_t& port) {
  unsigned v = 0;
  // Five digits at most keep the value within unsigned, so 99999 reaches the range check below.
  if (s.empty() || s.size() > 5) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The end pointer must reach the end of the text, or 80x would pass as 80.
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535 || (v == 0 && !zeroOk)) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// HOST:PORT, with HOST possibly [bracketed].
bool SplitHostPort(const std::string& s, bool zeroOk, LineUrl& url) {
  std::string host, port;
  bool bracketed = false;
  if (!s.empty() && s[0] == '[') {
    const size_t close = s.find(']');
    // For [::1]:80 the bracket closes at 4 and the colon is at 5, giving host ::1 and port 80.
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    bracketed = true;
  } else {
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  // ParsePort writes the port only on success and runs last, so a failed split leaves url's host
  // and port as they were.
  if (!GoodHost(host, bracketed) || !ParsePort(port, zeroOk, url.port)) return false;
  url.host = host;
  return true;
}

}  // namespace

bool IsLineUrl(const std::string& text) { return text.find("://") != std::string::npos; }

std::optional<LineUrl> ParseLineUrl(const std::string& text, std::string& error) {
  LineUrl url;
  url.text = text;
  std::string rest;
  struct Scheme {
    const char* prefix;
    bool rfc2217, tls;
  };
  static const Scheme kSchemes[] = {{kRfc2217Scheme, true, false},
                                    {kTcpScheme, false, false},
                                    {kRfc2217TlsScheme, true, true},
                                    {kTcpTlsScheme, false, true}};
  bool known = false;
  // No prefix begins another, since each includes its ://, so the order of the table does not
  // matter.
  for (const Scheme& s : kSchemes) {
    if (!StartsWith(text, s.prefix)) continue;
    url.rfc2217 = s.rfc2217;
    url.tls = s.tls;
    rest = text.substr(std::char_traits<char>::length(s.prefix));
    known = true;
    break;
  }
  if (!known) {
    error = "'" + text + "' is no rfc2217://HOST:PORT, tcp://HOST:PORT, rfc2217s://HOST:PORT or tcps://HOST:PORT";
    return std::nullopt;
  }
  if (!SplitHostPort(rest, false, url)) {
    error = "'" + text + "' needs HOST:PORT (a host name or address and a port 1..65535)";
    return std::nullopt;
  }
  return url;
}

std::optional<LineUrl> ParseListenAddress(const std::string& text, std::string& error) {
  LineUrl url;
  url.text = text;
  if (text.find(':') == std::string::npos) {
    url.host = "127.0.0.1";
    if (ParsePort(text, true, url.port)) return url;
  } else if (SplitHostPort(text, true, url)) {
    return url;
  }
  error = "'" + text + "' is no [HOST:]PORT";
  return std::nullopt;
}

}  // namespace pc
