#pragma once
// The program's start-up, its main menu and its end.

void MainMenu();
// Runs the whole program from the console being ready to its end; never returns.
[[noreturn]] void SystemMain();
