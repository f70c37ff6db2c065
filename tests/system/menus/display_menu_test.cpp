// The display menu: raw module commands, the shadowed text and refresh, and
// the cursor position prompts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu_run.h"

using namespace menu_test;

namespace {

// What a refresh writes when no row differs from what was last sent. A row that is sent puts its
// trace between two of these lines and breaks the match; the menu heading at the end shows that
// nothing came after row 3 either.
const std::string kRefreshNothing = "Zeile : 0\r\nZeile : 1\r\nZeile : 2\r\nZeile : 3\r\n\n\rDisplaymenü";

// The rows come from the state at the end of the run, so they show the result of all the keys
// together.
std::vector<std::string> Rows(const MenuRun& run) { return JsonDisplayRows(run.state()); }

}  // namespace

TEST(DisplayMenu, TextPutTwiceIsSentOnlyTheFirstTime) {
  const MenuRun run = RunMenus(Keys("3"
                                    "5"
                                    "0\n"
                                    "4\n"
                                    "Hallo\n"
                                    "5"
                                    "0\n"
                                    "4\n"
                                    "Hallo\n",
                                    2));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  // The first refresh sends row 0's run (position, then text) between its first two trace lines.
  const size_t row0 = run.menus.find("Zeile : 0\r\n");
  const size_t row1 = run.menus.find("Zeile : 1\r\n", row0);
  // The slice below takes its length from row1 - row0, so both positions must be real ones.
  ASSERT_NE(row1, std::string::npos);
  // Putting the slice into a MenuRun of its own lets count() look at this one refresh instead of
  // the whole output.
  const MenuRun firstRefresh{{}, run.menus.substr(row0, row1 - row0)};
  // Each command sent leaves one byte trace, so the position and the text make two.
  EXPECT_EQ(firstRefresh.count("1 2 3 4 5 6 7 8 \n\rBytes : "), 2u) << firstRefresh.menus;
  // The second: four trace lines and straight back to the menu.
  EXPECT_EQ(run.after("Text : ").rfind("Hallo\r\n" + kRefreshNothing, 0), 0u) << run.after("Text : ");
  const auto rows = Rows(run);
  ASSERT_EQ(rows.size(), 4u) << run.state();
  EXPECT_EQ(rows[0], Padded("    Hallo"));
}

// The prompt takes row 7 without complaint and the text goes to the last row. The other three rows
// are checked too, so that a text landing elsewhere would show.
TEST(DisplayMenu, RowsAboveThreeLandInRowThree) {
  const MenuRun run = RunMenus(Keys("3"
                                    "5"
                                    "7\n"
                                    "2\n"
                                    "Abc\n",
                                    2));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  const auto rows = Rows(run);
  ASSERT_EQ(rows.size(), 4u) << run.state();
  EXPECT_EQ(rows[0], Padded(""));
  EXPECT_EQ(rows[1], Padded(""));
  EXPECT_EQ(rows[2], Padded(""));
  EXPECT_EQ(rows[3], Padded("  Abc"));
}

TEST(DisplayMenu, TextPastColumnThirtyEightIsDropped) {
  const MenuRun run = RunMenus(Keys("3"
                                    "5"
                                    "1\n"
                                    "35\n"
                                    "ABCDEFGHIJ\n"
                                    "5"
                                    "1\n"
                                    "39\n"
                                    "XYZ\n",
                                    2));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  const auto rows = Rows(run);
  ASSERT_EQ(rows.size(), 4u) << run.state();
  // The text starts at column 35, so A to D fill columns 35 to 38 and E would be the first one on
  // column 39. The second text starts at 39 and is lost as a whole.
  EXPECT_EQ(rows[1], Padded(std::string(35, ' ') + "ABCD"));
  // Column 39 is a position, but nothing lands there: the refresh sends nothing.
  EXPECT_NE(run.after("Text : ").find(kRefreshNothing), std::string::npos);
}

// Controller and instruction on one line at the first prompt: 0 and 1 clear the upper rows.
TEST(DisplayMenu, CommandEntryTakesBothNumbersFromOneLine) {
  // Rows 0 and 2 each get a text first, one in the upper and one in the lower half, so that the
  // effect of the command can be told apart. In "0 1" the 0 is the controller and the 1 the
  // instruction.
  const MenuRun run = RunMenus(Keys("3"
                                    "5"
                                    "0\n"
                                    "0\n"
                                    "oben\n"
                                    "5"
                                    "2\n"
                                    "0\n"
                                    "unten\n"
                                    "4"
                                    "0 1\n",
                                    2));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  const std::string rest = run.after("Zeile (0/1) : ");
  // The second prompt is still written although its answer was already on the first line.
  EXPECT_NE(rest.find("Kommando : "), std::string::npos);
  EXPECT_NE(rest.find("Display angesteuert\r\n\n\rDisplaymenü"), std::string::npos) << rest;
  const auto rows = Rows(run);
  ASSERT_EQ(rows.size(), 4u) << run.state();
  EXPECT_EQ(rows[0], Padded(""));
  // The lower text has to survive, as the clear went to controller 0 alone.
  EXPECT_EQ(rows[2], Padded("unten"));
}

// A raw text lands where the controller's cursor stands; the shadow does not know about it.
TEST(DisplayMenu, RawTextGoesToTheControllersCursor) {
  // Entry 8 sets the cursor to row 3, column 5. The raw text must then go to controller 1, which
  // holds the lower rows, or it would not meet that cursor.
  const MenuRun run = RunMenus(Keys("3"
                                    "8"
                                    "3\n"
                                    "5\n"
                                    "3"
                                    "1\n"
                                    "Hi\n",
                                    2));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_NE(run.after("Zeichenkette : ").find("Display angesteuert\r\n"), std::string::npos);
  EXPECT_EQ(run.count("Cursor gesetzt\r\n"), 1u);
  const auto rows = Rows(run);
  ASSERT_EQ(rows.size(), 4u) << run.state();
  EXPECT_EQ(rows[3], Padded("     Hi"));
}

TEST(DisplayMenu, LightClearAndCursorEntries) {
  // The text "weg" is put on row 0 first; without it the empty row at the end would prove nothing
  // about the clear. Entry 7 takes the last three numbers.
  const MenuRun run = RunMenus(Keys("3"
                                    "5"
                                    "0\n"
                                    "0\n"
                                    "weg\n"
                                    "2"
                                    "6"
                                    "7"
                                    "1\n"
                                    "0\n"
                                    "5\n",
                                    2));
  EXPECT_EQ(run.exitCode(), 0) << run.result.err;
  EXPECT_EQ(run.count("Display Licht aus\r\n"), 1u);
  EXPECT_EQ(run.count("Display gelöscht\r\n"), 1u);
  EXPECT_EQ(run.count("Cursor gesetzt\r\n"), 1u);
  const std::string state = run.state();
  EXPECT_EQ(JsonNumber(state, "light", "display"), 0) << state;
  const auto rows = Rows(run);
  ASSERT_EQ(rows.size(), 4u) << state;
  EXPECT_EQ(rows[0], Padded(""));
}

// The column's limit follows the row typed first: 63 on rows 1 and 3, 127 on the others.
TEST(DisplayMenu, ColumnsTheRowCannotAddressAreAskedAgain) {
  struct Case {
    const char* row;
    int limit;
  };
  // Row 7 has the limit 127 although its text lands in row 3, where a typed 3 allows only 63: the
  // check uses the number as typed, before it is brought down to 3.
  for (const Case c : {Case{"0", 127}, Case{"1", 63}, Case{"2", 127}, Case{"3", 63}, Case{"7", 127}}) {
    for (const char* entry : {"8", "5"}) {
      // Only entry 5 asks for a text. After entry 8 the menu is already back, and the x would be
      // read as a menu key.
      const std::string text = std::string(entry) == "5" ? "x\n" : "";
      // The first value is one too high and the second just fits. On row 1 that is 64, which is
      // refused, then 63, which is taken, so the prompt appears twice and the error once.
      const std::string keys = std::string("3") + entry + c.row + "\n" + std::to_string(c.limit + 1) + "\n" +
                               std::to_string(c.limit) + "\n" + text;
      const MenuRun run = RunMenus(Keys(keys, 2));
      const std::string where = std::string("entry ") + entry + " row " + c.row;
      EXPECT_EQ(run.exitCode(), 0) << where << run.result.err;
      EXPECT_EQ(run.count("Spalte (0..39) : "), 2u) << where;
      EXPECT_EQ(run.count("Ungültige Eingabe, erlaubt ist 0 bis " + std::to_string(c.limit) + "\r\n"), 1u) << where;
      if (std::string(entry) == "8") {
        EXPECT_EQ(run.count("Cursor gesetzt\r\n"), 1u) << where;
      } else {
        // Columns 63 and 127 are accepted as positions but lie beyond the visible 40, so the
        // refresh has nothing to send.
        EXPECT_NE(run.after("Text : ").find(kRefreshNothing), std::string::npos) << where;
      }
    }
  }
}

TEST(DisplayMenu, BadNumbersAndEndOfInputAtThePrompts) {
  // A refused number repeats its own prompt: 256 is followed by 1 for the first value and x by 1
  // for the second, and the 0 answers the third. That makes two errors and one cursor command.
  const MenuRun bad = RunMenus(Keys("3"
                                    "7"
                                    "256\n"
                                    "1\n"
                                    "x\n"
                                    "1\n"
                                    "0\n",
                                    2));
  EXPECT_EQ(bad.exitCode(), 0) << bad.result.err;
  EXPECT_EQ(bad.count("Ungültige Eingabe, erlaubt ist 0 bis 255\r\n"), 2u);
  EXPECT_EQ(bad.count("Cursor gesetzt\r\n"), 1u);

  // Row and column are answered, then the input ends at the text prompt. The program ends with 255
  // there, just as it does when the input ends at a menu.
  const MenuRun cut = RunMenus("3"
                               "5"
                               "1\n"
                               "2\n");
  EXPECT_EQ(cut.exitCode(), 255);
  EXPECT_NE(cut.menus.find("Text : "), std::string::npos);
}
