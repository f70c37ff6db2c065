/*
 * Feeds scripted keystrokes to the console dialogue routines and compares returned values, halt
 * codes and the raw CP437 output byte for byte. What one prompt leaves unread can be the input of
 * the next, so the key strings have to be read across several calls. Running out of input at a
 * prompt halts the program with 255.
 */
#include "system/dialogue/dialogue.h"

#include <gtest/gtest.h>

#include "platform/cp437.h"
#include "support/console_capture.h"
#include "support/pc_fixture.h"

using namespace pc::literals;
using testing_support::ConsoleCapture;
using testing_support::PcTest;

namespace {

// Follows a FatalError message, hence the leading line end; a declined Warn question goes without
// it.
const std::string kAbort = "\r\n\n\rProgramm abgebrochen mit Fehlercode 255\r\n";

class DialogueTest : public PcTest {};

}  // namespace

TEST_F(DialogueTest, FatalErrorWritesTheAbortLineAndHalts255) {
  ConsoleCapture con;
  EXPECT_EQ(haltCode([] { FatalError("Keine Antwort Stop"); }), 255);
  EXPECT_EQ(con.output(), "Keine Antwort Stop" + kAbort);
}

TEST_F(DialogueTest, WarnWithoutQuestionIsOneErrorLine) {
  ConsoleCapture con;  // no input: reading a key would end the test with a halt
  Warn("IO nicht gefunden !", false);
  EXPECT_EQ(con.output(), "Fehler : IO nicht gefunden !  \r\n");
}

TEST_F(DialogueTest, WarnIgnoresOtherKeysAndEchoesCapitalJ) {
  ConsoleCapture con(std::string("xA1\x1b") + "j");
  Warn("Teller nicht bereit !", true);
  EXPECT_EQ(con.output(), "Warnung : Teller nicht bereit !  Weitermachen (j/n) J\r\n");
}

TEST_F(DialogueTest, WarnAnsweredNoStopsWith255) {
  for (const char* key : {"n", "N"}) {
    ConsoleCapture con(std::string("q") + key);
    EXPECT_EQ(haltCode([] { Warn("Heber nicht bereit !", true); }), 255);
    EXPECT_EQ(con.output(),
              "Warnung : Heber nicht bereit !  Weitermachen (j/n) \n\rProgramm abgebrochen mit Fehlercode 255\r\n");
  }
}

TEST_F(DialogueTest, ParseFieldCases) {
  struct Case {
    std::string field;
    int value;
  };
  // Blanks are removed wherever they stand, so "1 2" reads as 12. Bad characters and values above
  // 255 give 0, which a caller cannot tell from a real zero or an empty field.
  const Case cases[] = {{" 7 ", 7}, {"007", 7},   {"10", 10}, {"200", 200}, {"1 2", 12}, {"   ", 0},
                        {"", 0},    {"5:", 0},    {"5\r", 0}, {"-3", 0},    {"+9", 9},   {"256", 0},
                        {"999", 0}, {"255", 255}, {"x", 0},   {"-", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseField(c.field), c.value) << '"' << c.field << '"';
}

TEST_F(DialogueTest, ReadMenuKeyIgnoresKeysOutsideItsSet) {
  // The literal is split because \x7f2 would be read as one longer hex escape.
  ConsoleCapture con("a3\x7f"
                     "2");
  EXPECT_EQ(ReadMenuKey("12"), '2');
  ConsoleCapture esc("9\x1b");
  EXPECT_EQ(ReadMenuKey("12"), 27);
  EXPECT_EQ(esc.output(), "");
}

TEST_F(DialogueTest, KeepModeLeavesTheRestForTheNextPrompt) {
  // The whole line is echoed during the first prompt; the second finds 12 still waiting and prints
  // only its own text.
  ConsoleCapture con("3 12\r");
  EXPECT_EQ(PromptNumber("A : ", PromptMode::Keep), 3);
  EXPECT_EQ(PromptNumber("B : ", PromptMode::Keep), 12);
  EXPECT_EQ(con.output(), "A : 3 12\r\nB : ");
}

TEST_F(DialogueTest, DiscardModeThrowsTheRestAway) {
  ConsoleCapture con("3 12\r40\r");
  EXPECT_EQ(PromptNumber("A : ", PromptMode::Discard), 3);
  EXPECT_EQ(PromptNumber("B : ", PromptMode::Discard), 40);
  EXPECT_EQ(con.output(), "A : 3 12\r\nB : 40\r\n");
}

TEST_F(DialogueTest, BadNumbersAreAskedAgain) {
  // A bad number discards its whole line, so the 5 after abc is not used. The empty line is no
  // error: it gives neither message nor new prompt, and 77 is taken from the next line.
  ConsoleCapture con("abc 5\r300\r-1\r\r  77\r");
  EXPECT_EQ(PromptNumber("Wert : ", PromptMode::Keep, 0, 255), 77);
  EXPECT_EQ(con.output(), "Wert : abc 5\r\n" + std::string("Ung\x81ltige Eingabe, erlaubt ist 0 bis 255\r\n") +
                              "Wert : 300\r\nUng\x81ltige Eingabe, erlaubt ist 0 bis 255\r\n"
                              "Wert : -1\r\nUng\x81ltige Eingabe, erlaubt ist 0 bis 255\r\n"
                              "Wert : \r\n  77\r\n");
}

TEST_F(DialogueTest, StepCountsTakeSixteenBits) {
  // The second prompt first meets the leftover 65536, refuses it as out of range and then takes
  // the 0.
  ConsoleCapture con("65535 65536\r0\r");
  EXPECT_EQ(PromptNumber("n : ", PromptMode::Keep, 0, 65535), 65535);
  EXPECT_EQ(PromptNumber("n : ", PromptMode::Keep, 0, 65535), 0);
}

TEST_F(DialogueTest, PromptTextTakesTheRestOrANewLine) {
  ConsoleCapture con("1 Hallo Welt\r" + std::string(300, 'x') + "\r");
  EXPECT_EQ(PromptNumber("Zeile : ", PromptMode::Keep), 1);
  EXPECT_EQ(PromptText("Text : "), " Hallo Welt");
  EXPECT_EQ(PromptText("Text : "), std::string(255, 'x'));
}

TEST_F(DialogueTest, PromptTextAfterDiscardWaitsForANewLine) {
  ConsoleCapture con("0 rest\rneue Zeile\r");
  EXPECT_EQ(PromptNumber("Zeile : ", PromptMode::Discard), 0);
  EXPECT_EQ(PromptText("Text : "), "neue Zeile");
}

TEST_F(DialogueTest, EndOfInputAtAPromptHalts255) {
  // No carriage return follows, so the line never completes and 12 is not returned.
  ConsoleCapture con("12");
  EXPECT_EQ(haltCode([] { PromptNumber("Wert : ", PromptMode::Discard); }), 255);
}

TEST_F(DialogueTest, MenuLoopRedrawsAfterEachEntryAndServesOnlyAvailableOnes) {
  // Neither x nor the unavailable entry 2 runs anything; 1 runs once and Escape leaves. A call to
  // entry 2 would add 100 and so stand out.
  ConsoleCapture con("x21\x1b");
  int ran = 0;
  MenuLoop([] { return std::string("Men\x81"); },
           {{'1', "1. Eins", true, true, [&] { ++ran; }}, {'2', "2. Zwei", false, false, [&] { ran += 100; }}});
  EXPECT_EQ(ran, 1);
  const std::string menu = "\n\rMen\x81\n\r\r\n1. Eins\r\n";
  EXPECT_EQ(con.output(), menu + menu + menu);
}
