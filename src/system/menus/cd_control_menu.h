#pragma once
// The service screen of the CD drive: every drive command by hand, and the
// records the status, time and track commands fill.
void CdControlMenu();
