// The application icon, compiled into the program.
#pragma once

extern const char* const* const MAINICON;
