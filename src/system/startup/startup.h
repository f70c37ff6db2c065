#pragma once
// The program's start-up, its main menu and its end.

void MainMenu();
// Runs the whole program from the console being ready to its end; never returns.
[[noreturn]] void SystemMain();
// Every global of the system code back to what a fresh program holds: bus
// port, exchange, scan, display shadow, serial ports, CD link (tests).
void ResetSystemState();
