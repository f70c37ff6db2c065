#pragma once
// The operator's menu of the automatic sequences.
void HigherLevelMenu();
