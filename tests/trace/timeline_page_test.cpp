// The timeline page: a frame and its reply are one mark as long as the whole
// exchange, an unexpected reply colours it, and no text of the trace can end
// the page's script early.
#include "trace/timeline_page.h"

#include <zlib.h>

#include <cstring>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

trace::Record Parsed(const std::string& line, size_t number) {
  trace::Record r;
  std::string error;
  EXPECT_TRUE(trace::ParseRecord(line, number, r, error)) << line << ": " << error;
  return r;
}

std::string Page(const std::vector<std::string>& lines, const std::string& title = "session.jsonl") {
  std::string html;
  trace::TimelinePage page({}, [&](std::string_view part) {
    html += part;
    return true;
  });
  page.begin(title);
  size_t number = 0;
  for (const std::string& line : lines) page.add(Parsed(line, ++number));
  EXPECT_TRUE(page.end());
  return html;
}

std::string FromBase64(std::string_view text) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (const char c : text) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(digits, c);
    if (c == '=' || !at || !*at) break;
    v = v << 6 | static_cast<uint32_t>(at - digits);
    if ((bits += 6) >= 8) out += static_cast<char>((v >> (bits -= 8)) & 0xFF);
  }
  return out;
}

std::string Inflated(const std::string& deflated) {
  std::string out(4 << 20, '\0');
  uLongf size = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(deflated.data()),
                       deflated.size()),
            Z_OK);
  out.resize(size);
  return out;
}

// The marks' data: what the chunks hold (deflated, in base64), one after the
// other, without their brackets.
std::string Marks(const std::string& html) {
  const std::string open = "<script type=\"application/octet-stream\" class=\"marks\">", close = "</script>";
  std::string marks;
  for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    const size_t from = at + open.size(), to = html.find(close, from);
    if (to == std::string::npos) return "";
    const std::string chunk = Inflated(FromBase64(std::string_view(html).substr(from, to - from)));
    EXPECT_TRUE(chunk.size() >= 2 && chunk.front() == '[' && chunk.back() == ']') << chunk.substr(0, 100);
    marks += (marks.empty() ? "" : ",") + chunk.substr(1, chunk.size() - 2);
  }
  return marks;
}

const std::string kFrame =
    R"({"ev":"frame","t":1.001062,"line":"com1","te":1.004193,"addr":"A0","module":"Teller","cmd":"04","name":"MotorProbe","data":"","hex":"A0040002"})";
const std::string kReply =
    R"({"ev":"reply","t":1.006235,"line":"com1","te":1.013526,"hex":"41304D4F30343030","addr":"A0","status":"04","expected":true})";
const std::string kUnexpected =
    R"({"ev":"reply","t":1.006235,"line":"com1","te":1.013526,"hex":"41304D4F30343030","addr":"A0","status":"04","expected":false})";

TEST(TimelinePage, AFrameAndItsReplyAreOneMarkOverTheWholeExchange) {
  const std::string marks = Marks(Page({kFrame, kReply}));
  // From the frame's first byte to the reply's last, on the module's lane.
  EXPECT_EQ(marks.rfind("[1001062000,1013526000,1,\"frame\",0,", 0), 0u) << marks;
  EXPECT_EQ(marks.find("],["), std::string::npos) << "one mark only: " << marks;
  EXPECT_NE(marks.find("Teller MotorProbe"), std::string::npos);
  EXPECT_NE(marks.find("[41 30 4D 4F 30 34 30 30]"), std::string::npos) << marks;
}

TEST(TimelinePage, AnUnexpectedReplyOrOneWithoutAFrameIsAWarning) {
  EXPECT_EQ(Marks(Page({kFrame, kUnexpected})).rfind("[1001062000,1013526000,1,\"frame\",1,", 0), 0u);
  const std::string alone = Marks(Page({kReply}));
  EXPECT_NE(alone.find(",\"frame\",1,"), std::string::npos) << alone;
}

TEST(TimelinePage, NoTextOfTheTraceEndsTheScript) {
  const std::string evil = "</script><script>alert(1)</script><!--";
  std::string html;
  trace::TimelinePage page({}, [&](std::string_view part) {
    html += part;
    return true;
  });
  page.begin("session.jsonl");
  page.add(Parsed(R"({"ev":"typed","t":3,"text":")" + evil + R"("})", 1));
  page.skipped("line 2: " + evil);
  ASSERT_TRUE(page.end());
  // Neither in the marks (deflated) nor in the lanes and notes (escaped).
  const std::string data = html.substr(html.find("class=\"marks\">"));
  EXPECT_EQ(data.find("<script>alert"), std::string::npos);
  EXPECT_EQ(data.find("<!--"), std::string::npos);
  EXPECT_NE(Marks(html).find(evil), std::string::npos) << "the text itself kept";
  EXPECT_NE(data.find("\\u003c/script>\\u003cscript>alert(1)"), std::string::npos) << data.substr(0, 400);
  // The file's name is text in the page, not markup.
  EXPECT_NE(Page({}, "<b>x</b>.jsonl").find("<title>&lt;b&gt;x&lt;/b&gt;.jsonl</title>"), std::string::npos);
}

// A long trace goes out as it is read, chunk by chunk, each mark once; the
// lanes and the script come last.
TEST(TimelinePage, ALongTraceIsWrittenInChunksAsItIsRead) {
  std::string html;
  size_t beforeEnd = 0;
  trace::TimelinePage page({}, [&](std::string_view part) {
    html += part;
    return true;
  });
  page.begin("long.jsonl");
  const trace::Record frame = Parsed(kFrame, 1), reply = Parsed(kReply, 2);
  for (int i = 0; i < 20000; ++i) {
    page.add(frame);
    page.add(reply);
  }
  beforeEnd = html.size();
  EXPECT_TRUE(page.end());
  auto count = [](const std::string& marks) {
    size_t n = 0;
    for (size_t at = marks.find(",\"frame\",0,"); at != std::string::npos; at = marks.find(",\"frame\",0,", at + 1))
      ++n;
    return n;
  };
  EXPECT_GE(count(Marks(html.substr(0, beforeEnd))), 16000u) << "written while it was read";
  EXPECT_EQ(count(Marks(html)), 20000u) << "each mark once";
  EXPECT_GT(html.find("id=\"meta\">{\"lanes\":[\"operator\",\"Teller A0\"]"), beforeEnd - 1);
  EXPECT_NE(html.find("</html>", beforeEnd), std::string::npos);
  // A page that cannot be written says so at its end.
  trace::TimelinePage failing({}, [](std::string_view) { return false; });
  failing.begin("x");
  failing.add(frame);
  EXPECT_FALSE(failing.end());
}

}  // namespace
