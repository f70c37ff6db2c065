#pragma once
// The service screen of the main display: raw module commands and the
// shadowed operations side by side.
void DisplayMenu();
