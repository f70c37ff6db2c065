/*
 * Turns trace records into readable timeline lines, one at a time. A record first goes through the
 * filter, and if it passes, its time, port and direction are set in columns, followed by a
 * description chosen by its kind and any raw bytes in hex. The one thing remembered between
 * records is the address of the last frame on COM1, which ties a reply to the module that was
 * asked. So records must be handed over in trace order, hidden ones included. File text is made
 * visible or escaped before it enters a line, since the result may go to a terminal.
 */
#include "trace/timeline.h"

#include <cstdio>

#include "platform/cp437.h"
#include "trace/json_writer.h"
#include "trace/protocol.h"

namespace trace {

namespace {

// A missing field and one of another type both give an empty string, so a malformed record still
// gets a line. The text is unescaped: pass it through Quoted before showing it, or use it only for
// comparing.
std::string RawStr(const Record& r, const char* key) {
  const auto it = r.fields.find(key);
  return it != r.fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A text of the file as it may be shown on a terminal.
std::string Str(const Record& r, const char* key) { return Visible(RawStr(r, key)); }

// Only a JSON true counts; a missing field, a number or a string reads as false.
bool Flag(const Record& r, const char* key) {
  const auto it = r.fields.find(key);
  return it != r.fields.end() && it->is_boolean() && it->get<bool>();
}

// In quotes, escaped as JSON; DEL and the C1 controls, which JSON lets
// through, escaped the same way.
std::string Quoted(const std::string& utf8) {
  std::string json;
  AppendJsonString(json, utf8);
  std::string out;
  for (size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    const auto d = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    char buf[8];
    if (c == 0x7F || (c == 0xC2 && d >= 0x80 && d <= 0x9F)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c == 0x7F ? 0x7Fu : static_cast<unsigned>(d));
      out += buf;
      if (c == 0xC2) ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The two values above 0xFF are named before the default case, which narrows the key to a single
// code page 437 byte. Control keys without a name show their number: 3 gives "control 3".
std::string KeyName(int key) {
  switch (key) {
    case 27: return "ESC";
    case 8:
    case 0x7F: return "backspace";
    case 13: return "CR";
    case 10: return "LF";
    case 0x100: return "an ignored key";
    case 0x101: return "a character without code page 437 form";
    default:
      if (key < 0x20 || key == 0x7F) return "control " + std::to_string(key);
      return "'" + pc::Cp437ToUtf8(std::string(1, static_cast<char>(key))) + "'";
  }
}

// What a frame's data bytes say, as far as the command is known.
std::string FrameDetail(const std::vector<uint8_t>& f) {
  // The data lies between the first three bytes and the last one, so the caller must pass at least
  // four bytes; exactly four leaves it empty.
  const std::vector<uint8_t> d(f.begin() + 3, f.end() - 1);
  const BusCommand* c = CommandFor(f[0], f[1]);
  char buf[96] = "";
  // An unknown command is treated as plain bytes and ends in the hex fallback below.
  switch (c ? c->Data : FrameData::Bytes) {
    case FrameData::Bytes: break;
    case FrameData::Steps:
      // High byte first: 01 2C gives 1 * 256 + 44 = 300 steps.
      if (d.size() == 2) std::snprintf(buf, sizeof buf, " %u steps", d[0] * 256u + d[1]);
      break;
    case FrameData::Value:
      if (d.size() == 1) std::snprintf(buf, sizeof buf, " value %u", d[0]);
      break;
    case FrameData::FromToTime:
      if (d.size() == 3) std::snprintf(buf, sizeof buf, " %u to %u, time %u", d[0], d[1], d[2]);
      break;
    case FrameData::ToTime:
      if (d.size() == 2) std::snprintf(buf, sizeof buf, " to %u, time %u", d[0], d[1]);
      break;
    case FrameData::ControllerText:
      if (d.size() >= 2 && d.back() == 0) {
        const std::string text(d.begin() + 1, d.end() - 1);
        // Returned directly, as the text may be longer than buf. Data 02 41 42 00 gives controller
        // 2 with "AB"; the closing zero is left out.
        return " controller " + std::to_string(d[0]) + " " + Quoted(pc::Cp437ToUtf8(text));
      }
      break;
    case FrameData::ControllerInstruction:
      if (d.size() == 2) std::snprintf(buf, sizeof buf, " controller %u instruction %02X", d[0], d[1]);
      break;
    case FrameData::OnOff:
      if (d.size() == 1) return d[0] ? " on" : " off";
      break;
  }
  // buf is still empty when the data has no known form or its length doesn't fit the command's
  // form; the bytes are then shown as they are instead of being lost.
  if (buf[0] == 0 && !d.empty()) return " data " + Hex(d, true);
  return buf;
}

// A screen line as the technician read it: its line end left off, other
// control bytes as ^X, so that nothing in it acts on the terminal.
std::string ScreenText(const std::string& shown) {
  std::string_view s = shown;
  // Just one line end is taken off, in either order. A lone LF stays and shows as ^J.
  if (s.size() >= 2 && (s.substr(s.size() - 2) == "\r\n" || s.substr(s.size() - 2) == "\n\r")) s.remove_suffix(2);
  std::string cp437;
  for (const char ch : s) {
    const auto b = static_cast<uint8_t>(ch);
    if (b < 0x20 || b == 0x7F) {
      cp437.push_back('^');
      // Adding 0x40 gives the usual caret letter: 07 becomes ^G, 1B becomes ^[.
      cp437.push_back(static_cast<char>(b == 0x7F ? '?' : b + 0x40));
    } else {
      cp437.push_back(ch);
    }
  }
  return pc::Cp437ToUtf8(cp437);
}

}  // namespace

std::string Timeline::meaning(const Record& r) {
  switch (r.kind) {
    case RecordKind::Session: {
      std::string s = "session of " + Str(r, "program") + " " + Str(r, "version") + ", " + Str(r, "mode");
      // The fourth character of the field name, '1' or '2', picks the port's label.
      for (const char* l : {"com1", "com2"})
        if (const std::string what = Str(r, l); !what.empty())
          s += std::string(", ") + (l[3] == '1' ? "COM1 " : "COM2 ") + what;
      return s;
    }
    case RecordKind::Frame: {
      const auto& f = r.bytes;
      // FrameDetail slices off three bytes in front and one behind, which a shorter frame doesn't
      // have.
      if (f.size() < 4) return "frame";
      const NamedModule* m = ModuleAt(f[0]);
      const char* name = CommandName(f[0], f[1]);
      std::string s = m ? std::string(m->name) : "module " + Hex2(f[0]);
      s += name ? std::string(" ") + name : " command " + Hex2(f[1]);
      return s + FrameDetail(f);
    }
    case RecordKind::Reply: {
      std::string s = "reply";
      // Address and status each take two bytes of the reply, joined by ReplyByte. The length
      // checks let a reply that was cut short show as much as it holds.
      if (r.bytes.size() >= 2) s += " from " + Hex2(ReplyByte(r.bytes[0], r.bytes[1]));
      if (r.bytes.size() >= 6) s += ", status " + Hex2(ReplyByte(r.bytes[4], r.bytes[5]));
      if (Flag(r, "short")) s += ", cut short";
      s += Flag(r, "expected") ? ", expected" : ", UNEXPECTED";
      if (const std::string read = Str(r, "read"); !read.empty()) {
        std::vector<uint8_t> got;
        ParseHex(read, got);
        s += " (the program read " + Hex(got, true) + ")";
      }
      return s;
    }
    case RecordKind::Letter: {
      const std::string name = Str(r, "name");
      // Quoted does its own escaping, so it gets the raw text here and in the cases below.
      return (name.empty() ? std::string("letter") : name) + " " + Quoted(RawStr(r, "letter"));
    }
    case RecordKind::Answer: return "answer " + Quoted(RawStr(r, "text"));
    case RecordKind::Raw: return std::string("raw bytes (") + Str(r, "why") + ")";
    case RecordKind::Modem: return std::string("DTR ") + (r.dtr ? "high" : "low") + ", RTS " + (r.rts ? "high" : "low");
    case RecordKind::Format: return "line format " + Str(r, "format");
    case RecordKind::Gone: return "line gone: " + Str(r, "why");
    case RecordKind::Back: return "line back: " + Str(r, "what");
    case RecordKind::Key: return "key " + KeyName(r.key);
    case RecordKind::Typed: {
      std::string s = "typed line " + Quoted(RawStr(r, "text"));
      if (r.fields.contains("keys")) {
        s += " (keys";
        for (int k : r.keys) s += " " + KeyName(k);
        s += ")";
      }
      return s;
    }
    case RecordKind::End: {
      std::string s = "end, exit code " + std::to_string(r.code);
      const std::string cause = Str(r, "cause"), message = Str(r, "message");
      // An end made by the program itself is the ordinary case and goes without a cause.
      if (!cause.empty() && cause != "program") s += ", by " + cause;
      if (!message.empty()) s += ": " + message;
      return s;
    }
    case RecordKind::Screen: {
      const std::string text = ScreenText(r.shown);
      std::string s = text.empty() ? "|" : "| " + text;
      if (r.fields.contains("hex")) s += "  [" + Hex(std::vector<uint8_t>(r.shown.begin(), r.shown.end()), true) + "]";
      return s;
    }
    default:
      // These records have no case of their own above and are told apart by their "ev" text; a
      // count that is missing or not an integer shows as "?".
      if (RawStr(r, "ev") == "dropped") {
        const auto n = r.fields.find("bytes");
        const std::string count =
            n != r.fields.end() && n->is_number_integer() ? std::to_string(n->get<int64_t>()) : "?";
        return count + " bytes not recorded (" + (RawStr(r, "dir") == "tx" ? "from the PC" : "to it") +
               ", far faster than the line carries)";
      }
      if (RawStr(r, "ev") == "rtt") {
        const auto ms = r.fields.find("ms");
        const std::string n =
            ms != r.fields.end() && ms->is_number_integer() ? std::to_string(ms->get<int64_t>()) : "?";
        return "round trip " + n + " ms (" + Str(r, "line") + ")";
      }
      return "record " + Quoted(RawStr(r, "ev"));
  }
}

// Applies the screen filter first, then the line, then the module. Records that belong to no line,
// such as the operator's keys, pass the last two, so they keep their place among the filtered
// traffic.
bool Timeline::shown(const Record& r) {
  using Screen = TimelineFilter::Screen;
  const bool isScreen = r.kind == RecordKind::Screen;
  if (filter_.screen == Screen::Only) return isScreen;
  if (isScreen) return filter_.screen == Screen::Shown;
  if (!r.line) return true;
  if (filter_.line && r.line != filter_.line) return false;
  if (!filter_.module) return true;
  // Module addresses are matched on COM1 alone, so a module filter hides all COM2 records.
  if (r.line != 1) return false;
  if (r.kind == RecordKind::Frame) return r.bytes[0] == *filter_.module;
  // A reply belongs to the module if the last frame went to it or if the reply names it. With a
  // filter on 10, a reply from 12 to a frame for 10 is therefore still shown.
  if (r.kind == RecordKind::Reply)
    return lastFrameAddress_ == *filter_.module ||
           (r.bytes.size() >= 2 && ReplyByte(r.bytes[0], r.bytes[1]) == *filter_.module);
  // With a module filter, other COM1 records, such as modem line and format changes, carry no
  // address to match and are left out.
  return false;
}

std::optional<std::string> Timeline::line(const Record& r) {
  const bool show = shown(r);
  // Done for hidden frames too. With a filter on 10, a hidden frame to 12 must replace the
  // address, or the answer from 12 would be shown as if it belonged to 10.
  if (r.kind == RecordKind::Frame && r.line == 1) lastFrameAddress_ = r.bytes[0];
  if (!show) return std::nullopt;
  std::string out;
  // Takes the time of day from a date and time text: in "2024-05-01T12:34:56.789" the 12
  // characters from position 11 are "12:34:56.789". A shorter text is left out, as substr would
  // throw or cut it.
  if (const std::string wall = Str(r, "wall"); wall.size() >= 23 && r.kind != RecordKind::Session)
    out += wall.substr(11, 12) + ' ';
  char t[32];
  std::snprintf(t, sizeof t, "%11s ", Seconds(r.t).c_str());
  out += t;
  out += r.line == 1 ? "COM1 " : r.line == 2 ? "COM2 " : r.kind == RecordKind::Screen ? "SCRN " : "     ";
  // The arrow gives the direction as seen from the program and appears only on records that carry
  // bytes; others get blanks, so the columns stay aligned.
  out += !r.bytes.empty() ? (r.sent ? "-> " : "<- ") : "   ";
  out += meaning(r);
  if (!r.bytes.empty()) out += "  [" + Hex(r.bytes, true) + "]";
  return out;
}

}  // namespace trace
