// Entry of the helper that reads page texts for a search's first reading of a long document.
#include "search/search_text_children.h"

int main(int argc, char** argv) { return search_text_child_main(argc, argv); }
