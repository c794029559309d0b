// Entry of the conversion helper that the reader starts once per document conversion.
#include "convert/conversion_child.h"

#if defined(OLVEN_SANITIZE_BUILD)
// At the helper's memory bound an allocation fails, as MuPDF expects and reports, instead of
// the sanitizer ending the helper.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((used, visibility("default"))) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

int main(int argc, char** argv) { return conversion_child_main(argc, argv); }
