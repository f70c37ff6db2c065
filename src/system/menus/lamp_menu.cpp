/*
 * Two nested menus for the lamps. LampMenu lists the lamps whose presence flag is set and hands
 * the chosen one's label and module address to LampScreen. That screen reads the typed values,
 * sends one set or dim command to the address and reports the result. ESC in LampScreen leads back
 * to the list, and ESC there to the caller.
 */
#include "system/menus/lamp_menu.h"

#include <string>

#include "platform/cp437.h"
#include "system/dialogue/dialogue.h"
#include "system/sequences/scan.h"

using namespace pc::literals;

namespace {

// Values stay pending on the line, so start, end and time may come on one line.
uint8_t PromptLampValue(std::string_view prompt) {
  return static_cast<uint8_t>(PromptNumber(prompt, PromptMode::Keep, 0, 255));
}

void ShowLampResult(bool ok) { ShowLine(ok ? "Lampe angesteuert"_cp : "Lampenfehler"_cp); }

}  // namespace

void LampMenu() {
  // Each flag is used for both showing and serving, so the key of an absent lamp does nothing but
  // redraw the list. The flags are read once, when the entries are built.
  const PresenceFlagsRecord& p = PresenceFlags;
  // Upper right comes before upper left here; blue is 0xC5, yellow 0xC4.
  MenuLoop([] { return std::string("Lampenmenü"_cp); },
           {
               {'1', "1. Lampe oben rechts"_cp, p.LampUpperRight, p.LampUpperRight,
                [&] { LampScreen("Lampe oben rechts"_cp, AddressOf(ModuleId::LampUpperRight)); }},
               {'2', "2. Lampe oben links"_cp, p.LampUpperLeft, p.LampUpperLeft,
                [&] { LampScreen("Lampe oben links"_cp, AddressOf(ModuleId::LampUpperLeft)); }},
               {'3', "3. Mischerlampe rot"_cp, p.MixerRed, p.MixerRed,
                [&] { LampScreen("Lampe Mischer rot"_cp, AddressOf(ModuleId::MixerRed)); }},
               {'4', "4. Mischerlampe gruen"_cp, p.MixerGreen, p.MixerGreen,
                [&] { LampScreen("Lampe Mischer gruen"_cp, AddressOf(ModuleId::MixerGreen)); }},
               {'5', "5. Mischerlampe blau"_cp, p.MixerBlue, p.MixerBlue,
                [&] { LampScreen("Lampe Mischer blau"_cp, AddressOf(ModuleId::MixerBlue)); }},
               {'6', "6. Mischerlampe gelb"_cp, p.MixerYellow, p.MixerYellow,
                [&] { LampScreen("Lampe Mischer gelb"_cp, AddressOf(ModuleId::MixerYellow)); }},
           });
}

// The actions refer to the address parameter itself, which works because MenuLoop returns before
// this function ends. The label is only a view, so its characters must outlive the screen.
void LampScreen(std::string_view label, ModuleAddress address) {
  auto heading = [label] {
    std::string h;  // assigned, not initialised: clang 14 crashes on the other form
    h = "Lampensteuerung "_cp;
    h += label;
    return h;
  };
  MenuLoop(heading, {
                        {'1', "1. Lampe direkt ansteuern"_cp, true, true,
                         [&] {
                           const uint8_t value = PromptLampValue("Lampenwert : "_cp);
                           ShowLampResult(LampSet(address, value));
                         }},
                        {'2', "2. Lampe absolut dimmen"_cp, true, true,
                         [&] {
                           // Separate statements fix the order of the questions; as arguments of
                           // one call they could be evaluated in any order. Typing "10 200 5" here
                           // gives start 10, end 200 and time 5.
                           const uint8_t start = PromptLampValue("Startwert : "_cp);
                           const uint8_t end = PromptLampValue("Endwert : "_cp);
                           const uint8_t time = PromptLampValue("Zeit : "_cp);
                           ShowLampResult(LampDimAbsolute(address, start, end, time));
                         }},
                        {'3', "3. Lampe relativ dimmen"_cp, true, true,
                         [&] {
                           // Relative dimming asks for no start value, so a line such as "200 5"
                           // answers both prompts.
                           const uint8_t end = PromptLampValue("Endwert : "_cp);
                           const uint8_t time = PromptLampValue("Zeit : "_cp);
                           ShowLampResult(LampDimRelative(address, end, time));
                         }},
                    });
}
