// The console's key and line decoding fed arbitrary byte streams: escape
// sequences, UTF-8 to CP437, backspace, the line cut at 255 characters, and
// the prompts built on them.
//
// Input: a mode byte (bit 0: CP437 passed through), the number of reads in
// the script (1-8, bits 0-2 of the next byte), the script's reads (see Read),
// then the byte stream on standard input. The script repeats until end of
// input ends the program.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/console/console.h"
#include "platform/pc/pc.h"
#include "support/fresh_state.h"
#include "system/dialogue/dialogue.h"

namespace {

enum Read : uint8_t { Key, Token, Rest, Discard, MenuKey, NumberDiscard, NumberKeep, Text, kReads };

bool IsTokenEnd(uint8_t b) { return b == ' ' || b < 0x20 || b == 0x7F; }

void RunRead(Read read) {
  switch (read) {
    case Key: {
      const int k = pc::ConReadKey();
      FUZZ_CHECK((k >= 0 && k <= 255) || k == pc::kKeyIgnored);
      break;
    }
    case Token: {
      const std::string t = pc::ConReadToken();
      FUZZ_CHECK(!t.empty() && t.size() <= 1024);
      for (char c : t) FUZZ_CHECK(!IsTokenEnd(static_cast<uint8_t>(c)));
      break;
    }
    case Rest:
    case Text: {
      const std::string r = read == Rest ? pc::ConReadRest() : PromptText("? ");
      FUZZ_CHECK(r.size() <= 255);
      // The line editor keeps printable characters and tabs only.
      for (char c : r) FUZZ_CHECK(static_cast<uint8_t>(c) >= 0x20 || c == '\t');
      FUZZ_CHECK(static_cast<uint8_t>(r.empty() ? ' ' : r.back()) != 0x7F);
      FUZZ_CHECK(!pc::ConLinePending());
      break;
    }
    case Discard:
      pc::ConDiscardRest();
      FUZZ_CHECK(!pc::ConLinePending());
      break;
    case MenuKey: {
      const int k = ReadMenuKey("123");
      FUZZ_CHECK(k == '1' || k == '2' || k == '3' || k == pc::kKeyEsc);
      break;
    }
    case NumberDiscard: {
      const int64_t n = PromptNumber("n: ", PromptMode::Discard, 0, 255);
      FUZZ_CHECK(n >= 0 && n <= 255);
      FUZZ_CHECK(!pc::ConLinePending());
      break;
    }
    case NumberKeep: {
      const int64_t n = PromptNumber("n: ", PromptMode::Keep, -5, 65535);
      FUZZ_CHECK(n >= -5 && n <= 65535);
      break;
    }
    default: break;
  }
}

// The line editor on its own, for a stream without escape sequences or
// UTF-8: the lines that ConReadRest must hand out, one after the other, and
// the echo they leave on the console. A line ends on CR or LF (an LF right
// after a CR belongs to it), backspace and DEL take back a character, other
// control bytes are dropped, a line stops taking characters at 1024 (one
// bell for the first refused one) and a read gives its first 255. A CR right
// after an LF belongs to it likewise.
struct EditorModel {
  std::vector<std::string> rests;
  std::string echo;
};

EditorModel EditLines(std::string_view stream) {
  EditorModel m;
  std::string line;
  int skip = -1;
  bool rang = false;
  for (const char ch : stream) {
    const auto b = static_cast<uint8_t>(ch);
    if (b == skip) {
      skip = -1;
      continue;
    }
    skip = -1;
    if (b == '\r' || b == '\n') {
      m.echo += "\r\n";
      m.rests.push_back(line.substr(0, 255));
      line.clear();
      rang = false;
      skip = b == '\r' ? 0x0A : 0x0D;  // the LF of a CR LF, the CR of an LF CR
    } else if (b == 0x08 || b == 0x7F) {
      if (!line.empty()) {
        line.pop_back();
        m.echo += "\b \b";
      }
    } else if (b < 0x20 && b != '\t') {
      // dropped without a trace
    } else if (line.size() >= 1024) {
      if (!rang) m.echo += '\a';
      rang = true;
    } else {
      line.push_back(ch);
      m.echo += ch;
    }
  }
  return m;
}

}  // namespace

SONARIA_FUZZ_TARGET(FuzzConsole) {
  static fuzz::MemFile in("console_in");
  static fuzz::MemFile out("console_out");

  fuzz::Input input(data, size);
  const bool passCp437 = input.byte() & 1;
  const int count = (input.byte() & 7) + 1;
  Read script[8];
  bool consumes = false;
  for (int i = 0; i < count; ++i) {
    script[i] = static_cast<Read>(input.byte() % kReads);
    consumes = consumes || script[i] != Discard;
  }
  if (!consumes) script[0] = Key;  // a script that never reads would never end

  const std::string_view stream = input.rest();
  // A script of ConReadRest alone over plain bytes can be checked line by line.
  bool modelled = count == 1 && script[0] == Rest;
  for (const char ch : stream)
    if (ch == 0x1B || (static_cast<uint8_t>(ch) >= 0x80 && !passCp437)) modelled = false;
  const EditorModel model = modelled ? EditLines(stream) : EditorModel{};

  testing_support::ResetAll();
  in.reset(stream);
  pc::ConOpen({in.fd(), out.fd(), passCp437, pc::WaitOnPc});
  out.reset();

  bool ended = false;
  // Every read but Discard takes input or pending text, so the stream runs
  // out long before this many reads.
  const size_t limit = 8 * size + 64;
  try {
    if (modelled) {
      for (const std::string& rest : model.rests) FUZZ_CHECK(pc::ConReadRest() == rest);
      (void)pc::ConReadRest();  // the stream is used up: this ends the program
    }
    for (size_t n = 0; n < limit; ++n) RunRead(script[n % static_cast<size_t>(count)]);
  } catch (const pc::HaltException& e) {
    FUZZ_CHECK(e.code == 255);
    ended = true;
  }
  FUZZ_CHECK(ended);
  if (!passCp437) FUZZ_CHECK(fuzz::ValidUtf8(out.contents()));
  if (modelled) FUZZ_CHECK(out.contents() == model.echo);
  return 0;
}
