// The program's start: single instance, crash reporting, the window and the process timers.
#pragma once

// Runs the program; returns the process's exit code.
int olven_main(int argc, char** argv);
