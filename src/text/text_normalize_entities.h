// Lookup of HTML5 named character references for the text normaliser.
#pragma once

#include <cstddef>

struct HtmlEntity {
    const char* name;  // with the trailing ";" where the name has one
    char32_t first;
    char32_t second;   // 0 when the reference stands for one code point
};

// The entity whose name is exactly name[0..length), or nullptr.
const HtmlEntity* _find_html_entity(const char* name, std::size_t length);
