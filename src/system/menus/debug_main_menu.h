#pragma once
// The entry point of the service menus.
void DebugMainMenu();
