#pragma once
// Where a network line goes: rfc2217://HOST:PORT or tcp://HOST:PORT for the
// console's COM ports (rfc2217s:// and tcps:// the same inside TLS, as
// https:// is http:// inside TLS), [HOST:]PORT for sonaria-sim's --listen.
#include <cstdint>
#include <optional>
#include <string>

namespace pc {

// The files a TLS line uses; an empty name is none. A client checks the
// server against `ca` (none: the system's trust store) and shows `cert`
// with `key` when asked; a server shows `cert` and takes only clients with
// a certificate from `ca` when one is given.
struct TlsFiles {
  std::string ca, cert, key;
};

struct LineUrl {
  bool rfc2217 = true;  // false: raw tcp
  bool tls = false;
  TlsFiles files;    // with tls
  std::string host;  // a name or address, IPv6 without its brackets
  uint16_t port = 0;
  std::string text;  // as given
};

// Whether `text` is meant as a URL (has a scheme) rather than a device path.
bool IsLineUrl(const std::string& text);
// rfc2217[s]://HOST:PORT or tcp[s]://HOST:PORT; HOST a name, an IPv4 address or
// [an IPv6 address]. Anything else gets `error` and nothing.
std::optional<LineUrl> ParseLineUrl(const std::string& text, std::string& error);
// HOST:PORT for a listening address, [HOST:]PORT with 127.0.0.1 as default.
std::optional<LineUrl> ParseListenAddress(const std::string& text, std::string& error);

}  // namespace pc
