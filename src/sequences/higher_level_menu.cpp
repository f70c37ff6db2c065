#include "sequences/higher_level_menu.h"

// The automatic sequences come with their own change; until then the entry returns at once.
void HigherLevelMenu() {}
