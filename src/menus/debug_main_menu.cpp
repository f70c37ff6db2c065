#include "menus/debug_main_menu.h"

// The service menus come with their own change; until then the entry returns at once.
void DebugMainMenu() {}
