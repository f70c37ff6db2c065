// The timeline page: a frame and its reply are one mark as long as the whole
// exchange, an unexpected reply colours it, and no text of the trace can end
// the page's script early.
#include "trace/timeline_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Page(const std::vector<std::string>& lines) {
  trace::TimelinePage page;
  size_t number = 0;
  for (const std::string& line : lines) {
    trace::Record r;
    std::string error;
    EXPECT_TRUE(trace::ParseRecord(line, ++number, r, error)) << line << ": " << error;
    page.add(r);
  }
  return page.html("session.jsonl");
}

// The marks' data: what stands between "marks":[ and ],"skipped".
std::string Marks(const std::string& html) {
  const size_t from = html.find("\"marks\":[");
  const size_t to = html.find("],\"skipped\"");
  return from == std::string::npos || to == std::string::npos ? "" : html.substr(from + 9, to - from - 9);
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
  const std::string html =
      Page({R"({"ev":"typed","t":3,"text":"</script><script>alert(1)</script><!--"})"});
  const std::string data = html.substr(html.find("id=\"trace\">"));
  EXPECT_EQ(data.find("</script><script>alert"), std::string::npos);
  EXPECT_EQ(data.find("<!--"), std::string::npos);
  EXPECT_NE(data.find("\\u003c/script>\\u003cscript>alert(1)"), std::string::npos) << data.substr(0, 400);
  // The file's name is text in the page, not markup.
  trace::TimelinePage page;
  EXPECT_NE(page.html("<b>x</b>.jsonl").find("&lt;b&gt;x&lt;/b&gt;.jsonl"), std::string::npos);
}

}  // namespace
