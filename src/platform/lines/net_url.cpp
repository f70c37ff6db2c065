#include "platform/lines/net_url.h"

#include <cctype>
#include <charconv>

namespace pc {

namespace {

constexpr const char* kRfc2217Scheme = "rfc2217://";
constexpr const char* kTcpScheme = "tcp://";

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Only characters that a host name or address can hold: the host goes into
// the library's description string, where a comma or a parenthesis would
// add options or layers of someone else's choosing.
bool GoodHost(const std::string& host, bool bracketed) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = bracketed ? (std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')
                              : (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_');
    if (!ok) return false;
  }
  return true;
}

bool ParsePort(const std::string& s, bool zeroOk, uint16_t& port) {
  unsigned v = 0;
  if (s.empty() || s.size() > 5) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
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
  if (StartsWith(text, kRfc2217Scheme)) {
    rest = text.substr(std::char_traits<char>::length(kRfc2217Scheme));
  } else if (StartsWith(text, kTcpScheme)) {
    url.rfc2217 = false;
    rest = text.substr(std::char_traits<char>::length(kTcpScheme));
  } else {
    error = "'" + text + "' is no rfc2217://HOST:PORT or tcp://HOST:PORT";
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

std::string GensioSpec(const LineUrl& url) {
  const bool v6 = url.host.find(':') != std::string::npos;
  const std::string where = (v6 ? "ipv6," : "") + url.host + "," + std::to_string(url.port);
  // No Nagle delay: a reply byte must not wait for company.
  return std::string(url.rfc2217 ? "telnet(rfc2217)," : "") + "tcp(nodelay)," + where;
}

std::string ConnectionSpec(const LineUrl& url) {
  LineUrl raw = url;
  raw.rfc2217 = false;
  return GensioSpec(raw);
}

}  // namespace pc
