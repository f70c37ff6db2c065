#pragma once
// Where a network line goes: rfc2217://HOST:PORT or tcp://HOST:PORT for the
// console's COM ports, [HOST:]PORT for sonaria-sim's --listen.
#include <cstdint>
#include <optional>
#include <string>

namespace pc {

struct LineUrl {
  bool rfc2217 = true;  // false: raw tcp
  std::string host;     // a name or address, IPv6 without its brackets
  uint16_t port = 0;
  std::string text;     // as given
};

// Whether `text` is meant as a URL (has a scheme) rather than a device path.
bool IsLineUrl(const std::string& text);
// rfc2217://HOST:PORT or tcp://HOST:PORT; HOST a name, an IPv4 address or
// [an IPv6 address]. Anything else gets `error` and nothing.
std::optional<LineUrl> ParseLineUrl(const std::string& text, std::string& error);
// HOST:PORT for a listening address, [HOST:]PORT with 127.0.0.1 as default.
std::optional<LineUrl> ParseListenAddress(const std::string& text, std::string& error);
// The library's description of a connection to (or an accepter at) `url`.
std::string GensioSpec(const LineUrl& url);
// The transport under the console's client line: the byte stream to `url`'s
// host and port, whatever speaks over it (the client does its own telnet).
std::string ConnectionSpec(const LineUrl& url);

}  // namespace pc
