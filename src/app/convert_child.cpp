// Entry of the conversion helper that the reader starts once per document conversion.
#include "convert/conversion_child.h"

int main(int argc, char** argv) { return conversion_child_main(argc, argv); }
