// Program entry.
#include "shell/app_entry.h"

int main(int argc, char** argv) { return olven_main(argc, argv); }
