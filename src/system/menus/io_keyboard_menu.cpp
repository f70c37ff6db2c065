/*
 * Two service menus, one for the IO module and one for the keyboard module. An action asks for a
 * byte where the command needs one, runs a single bus command and turns its result into a success
 * or failure line. The read actions then also print ReplyValue, the shared variable that holds the
 * received value.
 */
#include "system/menus/io_keyboard_menu.h"

#include <string>

#include "platform/api.h"
#include "platform/cp437.h"
#include "system/bus/commands.h"
#include "system/bus/exchange.h"
#include "system/dialogue/dialogue.h"

using namespace pc::literals;

namespace {

uint8_t PromptByte(std::string_view prompt) {
  // PromptNumber returns only values from 0 to 255 here, so the cast loses nothing. What is left
  // on the line is discarded, so each value needs its own input.
  return static_cast<uint8_t>(PromptNumber(prompt, PromptMode::Discard, 0, 255));
}

// Written after every read, failed or not: a failure leaves what that reply carried.
void ShowReceivedValue() {
  pc::ConWrite("Empfangenes Zeichen : "_cp);
  pc::ConWriteNumber(ReplyValue);
  pc::ConLineEnd();
}

constexpr std::string_view kIoFailure = "IO-fehler"_cp;
constexpr std::string_view kKeyboardFailure = "Keyboardfehler"_cp;

}  // namespace

void IoMenu() {
  MenuLoop([] { return std::string("IO-Menü"_cp); }, {
                                                         {'1', "1. Licht schalten"_cp, true, true,
                                                          [] {
                                                            const uint8_t value = PromptByte("Wert (0..255) : "_cp);
                                                            ShowLine(IoWrite(value) ? "IO angesteuert"_cp : kIoFailure);
                                                          }},
                                                         {'2', "2. Bewegungsmelder auslesen"_cp, true, true,
                                                          [] {
                                                            ShowLine(IoRead() ? "IO gelesen"_cp : kIoFailure);
                                                            // This must follow the read directly, because
                                                            // ReplyValue is shared and not tied to this module.
                                                            // The failure line above it tells whether the number
                                                            // can be taken as a reading.
                                                            ShowReceivedValue();
                                                          }},
                                                     });
}

void KeyboardMenu() {
  MenuLoop([] { return std::string("Keyboardmenü"_cp); },
           {
               {'1', "1. Licht"_cp, true, true,
                [] {
                  // The range in the text is only a hint: values up to 255 are accepted and passed
                  // on unchanged.
                  const uint8_t value = PromptByte("Licht (0..3) : "_cp);
                  ShowLine(KeyboardLight(value) ? "Keyboard Licht geschaltet"_cp : kKeyboardFailure);
                }},
               {'2', "2. Flush"_cp, true, true,
                [] { ShowLine(KeyboardFlush() ? "Keyboard Puffer leer"_cp : kKeyboardFailure); }},
               {'3', "3. Lock/Unlock"_cp, true, true,
                [] {
                  // Here too any byte is passed on, not just 0 and 1.
                  const uint8_t value = PromptByte("Lock (0/1) : "_cp);
                  ShowLine(KeyboardLock(value) ? "Keyboard Lock geschaltet"_cp : kKeyboardFailure);
                }},
               {'4', "4. Read"_cp, true, true,
                [] {
                  ShowLine(KeyboardRead() ? "Keyboard gelesen"_cp : kKeyboardFailure);
                  ShowReceivedValue();
                }},
           });
}
