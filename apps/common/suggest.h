#pragma once
// Near misses on a command line: the option or the line URL a mistyped word
// most likely meant, so that a usage error can name it.
#include <string>
#include <vector>

namespace app {

// The options a usage text lists: each "--name" that begins one of its lines
// (after the indent), and those after a comma there ("--help, --version").
std::vector<std::string> UsageOptions(const std::string& usage);

// The one of `options` that `given` most likely meant: a typo or two away
// (letters swapped, one missing, one too many or wrong, dashes aside) or the
// start of only one of them; empty when none is that close.
std::string ClosestOption(const std::string& given, const std::vector<std::string>& options);

// "unknown option 'X'", with "; did you mean --Y?" when one is close.
std::string UnknownOptionMessage(const std::string& given, const std::string& usage);

// The line URL `text` looks like when it is not one: a known scheme with its
// "://" mistyped ("rfc2217:/HOST:PORT", "tcp//HOST:PORT", "RFC2217://...")
// or a scheme a typo away ("rfc2271://"). Empty when it looks like none.
std::string LineUrlLookAlike(const std::string& text);

}  // namespace app
