#pragma once
// Service screens of the IO module (light, motion detector) and the keyboard
// module (light, buffer, lock, key read).
void IoMenu();
void KeyboardMenu();
