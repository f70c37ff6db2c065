/*
 * Checks how the display code turns wanted text into bus frames. DisplayPut only fills WantedText;
 * DisplayRefresh goes through the rows, compares them with SentText and sends a positioning
 * instruction and a text frame per changed stretch, after which both tables agree. The far end
 * records the frames, so tests take away those of the setup before the step they examine. Clearing
 * blanks both tables, while the cursor and positioning calls send their instruction directly.
 */
#include "system/display/display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bus_fixture.h"
#include "system/bus/commands.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<Bytes>;

Bytes Instr(uint8_t controller, uint8_t instruction) { return {0xB0, 0x02, 0x02, controller, instruction, 0x02}; }

Bytes Text(uint8_t controller, const std::string& text) {
  // The third byte counts controller, characters and closing zero, but not the final 0x02: "Hallo"
  // gives 5 + 2 = 7.
  Bytes f{0xB0, 0x01, static_cast<uint8_t>(text.size() + 2), controller};
  for (char c : text) f.push_back(static_cast<uint8_t>(c));
  f.push_back(0x00);
  f.push_back(0x02);
  return f;
}

class DisplayShadowRefresh : public testing_support::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    farEnd().present = {0xB0};
  }

  // Frames sent since the last call.
  Frames takeFrames() {
    // The far end keeps collecting, so the copy is followed by a clear; setup code calls this just
    // to discard frames.
    Frames f = farEnd().frames;
    farEnd().frames.clear();
    return f;
  }

  static bool TablesEqual() {
    for (int c = 0; c < kShadowColumns; ++c)
      for (int r = 0; r < kShadowRows; ++r)
        if (DisplayShadow.WantedText[c][r] != DisplayShadow.SentText[c][r]) return false;
    return true;
  }
  static bool AllSpaces() {
    for (int c = 0; c < kShadowColumns; ++c)
      for (int r = 0; r < kShadowRows; ++r)
        if (DisplayShadow.WantedText[c][r] != ' ' || DisplayShadow.SentText[c][r] != ' ') return false;
    return true;
  }
};

TEST_F(DisplayShadowRefresh, RefreshWithoutDifferenceWritesFourTraceLinesAndSendsNothing) {
  DisplayRefresh();
  EXPECT_EQ(output(), "Zeile : 0\r\nZeile : 1\r\nZeile : 2\r\nZeile : 3\r\n");
  EXPECT_TRUE(takeFrames().empty());
}

// One changed stretch costs one positioning instruction and one text frame,
// both to the row's controller.
TEST_F(DisplayShadowRefresh, RefreshPositionsARunOnItsRowsController) {
  struct Case {
    uint8_t column, row;
    std::string put;
    uint8_t controller, instruction;
    std::string sent;
  };
  // The instruction is 0x80 + column, plus 0x40 in the second row of a controller: column 10 of
  // row 1 gives 0x80 + 0x40 + 10 = 0xCA. Rows 0 and 1 belong to controller 0, rows 2 and 3 to
  // controller 1. Text put at column 35 fills only 35 to 38, so four characters remain.
  const Case cases[] = {
      {0, 0, "Hallo", 0, 0x80, "Hallo"},
      {10, 1, "xy", 0, 0xCA, "xy"},
      {0, 2, "Q", 1, 0x80, "Q"},
      {5, 3, "abc", 1, 0xC5, "abc"},
      {0, 7, "R", 1, 0xC0, "R"},               // row above 3 is row 3
      {35, 0, "ABCDEFGHIJ", 0, 0xA3, "ABCD"},  // cut at column 38
      {0, 1, std::string(45, 'z'), 0, 0xC0, std::string(39, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.put + " row " + std::to_string(c.row));
    DisplayShadowReset();
    takeFrames();
    DisplayPut(c.column, c.row, c.put);
    const int row = c.row > 3 ? 3 : c.row;
    EXPECT_EQ(DisplayShadow.WantedText[c.column][row], c.put[0]);
    EXPECT_EQ(DisplayShadow.WantedText[39][row], ' ');
    DisplayRefresh();
    EXPECT_EQ(takeFrames(), (Frames{Instr(c.controller, c.instruction), Text(c.controller, c.sent)}));
    EXPECT_TRUE(TablesEqual());
  }
}

TEST_F(DisplayShadowRefresh, TextAtColumn39OrBeyondIsDropped) {
  DisplayPut(39, 0, "abc");
  DisplayPut(200, 2, "abc");
  DisplayPut(255, 3, std::string(100, 'x'));  // would reach column 3 if the column wrapped
  DisplayRefresh();
  EXPECT_TRUE(takeFrames().empty());
  EXPECT_TRUE(AllSpaces());
}

TEST_F(DisplayShadowRefresh, RunsAreNotJoinedAcrossAnUnchangedColumn) {
  DisplayPut(2, 0, "abcdefg");  // columns 2..8
  DisplayRefresh();
  takeFrames();
  DisplayPut(2, 0, "XYZ");
  DisplayPut(6, 0, "UVW");  // column 5 keeps its 'd'
  DisplayRefresh();
  // The unchanged column splits the change in two, and the second stretch needs its own position,
  // 0x80 + 6 = 0x86.
  EXPECT_EQ(takeFrames(), (Frames{Instr(0, 0x82), Text(0, "XYZ"), Instr(0, 0x86), Text(0, "UVW")}));
}

TEST_F(DisplayShadowRefresh, OnlyDifferencesFromWhatWasSentGoOut) {
  DisplayPut(0, 2, "Hallo");
  DisplayRefresh();
  takeFrames();

  DisplayPut(0, 2, "Hallo");
  DisplayRefresh();
  EXPECT_TRUE(takeFrames().empty()) << "same characters again";

  // Spaces are ordinary characters: they differ from the "all" sent in columns 1 to 3, so they go
  // out to erase it.
  DisplayPut(1, 2, "   ");
  DisplayRefresh();
  EXPECT_EQ(takeFrames(), (Frames{Instr(1, 0x81), Text(1, "   ")})) << "spaces over sent text";
}

TEST_F(DisplayShadowRefresh, EachRowsTraceLineComesBeforeItsFrames) {
  DisplayPut(0, 0, "a");
  DisplayPut(0, 3, "b");
  DisplayRefresh();
  const std::string out = output();
  ASSERT_EQ(out.rfind("Zeile : 0\r\n", 0), 0u);
  // Finding the three lines back to back also shows that rows 1 and 2 sent nothing.
  const auto middle = out.find("Zeile : 1\r\nZeile : 2\r\nZeile : 3\r\n");
  ASSERT_NE(middle, std::string::npos);
  EXPECT_NE(out.find("Bytes : "), std::string::npos);
  EXPECT_LT(out.find("Bytes : "), middle) << "row 0 sent before the trace of row 1";
  EXPECT_NE(out.find("Bytes : ", middle), std::string::npos) << "row 3 sent after its trace";
  EXPECT_EQ(takeFrames(), (Frames{Instr(0, 0x80), Text(0, "a"), Instr(1, 0xC0), Text(1, "b")}));
}

// A frame the module did not confirm still counts as sent; it is not repeated.
TEST_F(DisplayShadowRefresh, AFailedRunIsNotSentAgain) {
  // The text frame is sent although the positioning before it went unconfirmed, and the sent table
  // takes the text either way, so the second refresh sees no difference.
  farEnd().wrongEcho = true;
  DisplayPut(4, 1, "xyz");
  DisplayRefresh();
  EXPECT_EQ(takeFrames(), (Frames{Instr(0, 0xC4), Text(0, "xyz")}));
  farEnd().wrongEcho = false;
  DisplayRefresh();
  EXPECT_TRUE(takeFrames().empty());
}

TEST_F(DisplayShadowRefresh, GotoXYSendsOnlyInstructionsThatFitInAByte) {
  struct Case {
    uint8_t column, row;
    bool fits;
    uint8_t controller, instruction;
  };
  // The limit is 0xFF: in row 0, 0x80 + 127 fits and 128 does not; in row 1, 0xC0 + 63 fits and 64
  // does not. Rows 4 and 9 go to controller 1 with base 0x80, unlike DisplayPut, which treats rows
  // above 3 as row 3.
  const Case cases[] = {
      {0, 0, true, 0, 0x80}, {127, 0, true, 0, 0xFF}, {128, 0, false, 0, 0},   {63, 1, true, 0, 0xFF},
      {64, 1, false, 0, 0},  {127, 2, true, 1, 0xFF}, {128, 2, false, 0, 0},   {39, 3, true, 1, 0xE7},
      {64, 3, false, 0, 0},  {10, 4, true, 1, 0x8A},  {127, 9, true, 1, 0xFF}, {255, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row));
    EXPECT_EQ(DisplayColumnFits(c.column, c.row), c.fits);
    EXPECT_EQ(DisplayGotoXY(c.column, c.row), c.fits);
    EXPECT_EQ(takeFrames(), c.fits ? Frames{Instr(c.controller, c.instruction)} : Frames{});
  }
}

TEST_F(DisplayShadowRefresh, GotoXYReportsAnUnconfirmedInstruction) {
  // Column 3 would fit, so a false result covers both a refused position and an unconfirmed frame.
  farEnd().wrongEcho = true;
  EXPECT_FALSE(DisplayGotoXY(3, 0));
}

TEST_F(DisplayShadowRefresh, ClearSendsToControllerZeroThenOneAndBlanksBothTables) {
  DisplayPut(0, 0, "sent");
  DisplayRefresh();
  // Not refreshed, so the two tables differ when the clear begins; both must end up blank or the
  // next refresh would send the difference.
  DisplayPut(0, 3, "wanted");
  takeFrames();
  DisplayClear();
  EXPECT_EQ(takeFrames(), (Frames{Instr(0, 0x01), Instr(1, 0x01)}));
  EXPECT_TRUE(AllSpaces());
}

TEST_F(DisplayShadowRefresh, CursorModeAddsCursorAndBlinkToDisplayOn) {
  struct Case {
    uint8_t controller;
    bool cursor, blink;
    uint8_t instruction;
  };
  // Base 0x0C, plus 2 for the cursor and 1 for blinking: both together give 0x0F.
  const Case cases[] = {{1, true, false, 0x0E}, {0, false, true, 0x0D}, {0, true, true, 0x0F}, {1, false, false, 0x0C}};
  for (const Case& c : cases) {
    DisplayCursorMode(c.controller, c.cursor, c.blink);
    EXPECT_EQ(takeFrames(), Frames{Instr(c.controller, c.instruction)});
  }
}

TEST_F(DisplayShadowRefresh, StartSwitchesTheLightOnAndClears) {
  DisplayPut(0, 0, "old");
  // Written straight into the sent table, so blanking the wanted text alone would not pass.
  DisplayShadow.SentText[7][2] = 'q';
  DisplayStart();
  EXPECT_EQ(takeFrames(), (Frames{{0xB0, 0x05, 0x01, 0x01, 0x02}, Instr(0, 0x01), Instr(1, 0x01)}));
  EXPECT_TRUE(AllSpaces());

  const std::string out = output();
  EXPECT_EQ(out.rfind("Licht an...", 0), 0u);
  // The first frame trace has to lie before the clearing message, which proves that the light
  // frame is sent before clearing is announced.
  const auto light = out.find("Bytes : ");
  const auto clearing = out.find("Display löschen...");
  ASSERT_NE(clearing, std::string::npos);
  EXPECT_LT(light, clearing);
  EXPECT_NE(out.find("Bytes : ", clearing), std::string::npos);
  EXPECT_EQ(out.find("\r\n"), std::string::npos) << "no line end of its own";
}

}  // namespace
