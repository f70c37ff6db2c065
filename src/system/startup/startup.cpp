/*
 * Brings the program up in a fixed order, offers one menu choice and ends. The bus gets its port
 * and vector before it is installed and opened, and it is open before the scan probes the modules.
 */
#include "system/startup/startup.h"

#include "platform/api.h"
#include "platform/com_ports.h"
#include "platform/cp437.h"
#include "system/bus/bus_port.h"
#include "system/bus/exchange.h"
#include "system/cdlink/cd_protocol.h"
#include "system/cdlink/serial_port.h"
#include "system/dialogue/dialogue.h"
#include "system/display/display.h"
#include "system/menus/debug_main_menu.h"
#include "system/sequences/higher_level_menu.h"
#include "system/sequences/scan.h"

using namespace pc::literals;

void MainMenu() {
  pc::ConWrite(kLfCr);
  pc::ConWrite("Hauptmenü"_cp);
  pc::ConWrite(kLfCr);
  pc::ConLineEnd();
  pc::ConWrite("1. Debug-Funktionen"_cp);
  pc::ConLineEnd();
  pc::ConWrite("2. Übergeordnete Steuerung"_cp);
  pc::ConLineEnd();
  // There is no loop here: when the chosen menu returns, MainMenu returns too and SystemMain halts
  // with code 0.
  const int key = ReadMenuKey("12");
  if (key == '1') DebugMainMenu();
  if (key == '2') HigherLevelMenu();
}

void SystemMain() {
  SerialInit();
  pc::ConClearScreen();
  pc::ConWrite("Sonaria 1.0"_cp);
  pc::ConWrite(kLfCr);
  pc::ConLineEnd();
  BusPort.BusBasePort = pc::Com(1).base;
  BusPort.BusVector = pc::Com(1).vector;
  BusInstall();
  BusOpen(9600, 8, 1, 0);
  BusResync();
  ScanHardware();
  CdOpenLink();
  MainMenu();
  pc::Halt(0);
}

void ResetSystemState() {
  BusPortReset();
  ExchangeReset();
  ScanReset();
  DisplayShadowReset();
  SerialPortReset();
  CdLinkReset();
}
