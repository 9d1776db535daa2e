/*
 * Hands the compiled-in XPM image to the window toolkit as the application icon.
 */
#include "MainIcon.h"

#include "tervane-terminal.xpm"

const char* const* const MAINICON = tervane_terminal_xpm;
