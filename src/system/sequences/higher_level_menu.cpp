#include "system/sequences/higher_level_menu.h"

#include <string>

#include "platform/api.h"
#include "platform/cp437.h"
#include "system/dialogue/dialogue.h"
#include "system/sequences/cd_sequences.h"
#include "system/sequences/start_positions.h"

using namespace pc::literals;

namespace {

// Asks for the CD (again until it is one with a slot), then runs the
// sequence behind "Funktion : " and writes its result.
void RunCdFunction(std::string_view prompt, bool (*sequence)(CdNumber)) {
  const auto n = static_cast<CdNumber>(PromptNumber(prompt, PromptMode::Discard, kFirstCd, kLastCd));
  pc::ConWrite("Funktion : "_cp);
  pc::ConWriteBool(sequence(n));
  pc::ConLineEnd();
}

}  // namespace

void HigherLevelMenu() {
  MenuLoop(
      [] { return std::string("Übergeordnete Funktionen"_cp); },
      {
          {'1', "1. Alle Motoren auf Startposition"_cp, true, true, MoveToStartPositions},
          {'2', "2. CD einlegen"_cp, true, true, [] { RunCdFunction("Welche CD einlegen : "_cp, InsertCd); }},
          {'3', "3. CD herausnehmen"_cp, true, true, [] { RunCdFunction("Welche CD herausnehmen : "_cp, RemoveCd); }},
      });
}
