/*
 * Tells valid UTF-8 from stray bytes. non_utf8_escaped walks a text from its start, asks
 * utf8_length at each step how many bytes belong together, and copies them or escapes one.
 */
#include "text_bytes.h"

namespace station {

std::size_t utf8_length(const std::string& text, std::size_t at) {
    auto byte = [&](std::size_t i) {
        // Past the end a byte reads as 0, which no tail range accepts, so a sequence cut short by
        // the end of the text gives 0.
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
    };
    auto tail = [&](std::size_t i, unsigned low, unsigned high) {
        return byte(i) >= low && byte(i) <= high;
    };
    const unsigned lead = byte(0);
    if (lead >= 0x01 && lead <= 0x7f)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        return tail(1, 0x80, 0xbf) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        const unsigned low = lead == 0xe0 ? 0xa0 : 0x80;   // no overlong form
        const unsigned high = lead == 0xed ? 0x9f : 0xbf;  // no surrogate
        return tail(1, low, high) && tail(2, 0x80, 0xbf) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const unsigned low = lead == 0xf0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xf4 ? 0x8f : 0xbf;  // at most U+10FFFF
        return tail(1, low, high) && tail(2, 0x80, 0xbf) && tail(3, 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
}

std::string non_utf8_escaped(const std::string& text, bool controls) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead == 0 ? 1 : utf8_length(text, at);
        if (length == 0 || (controls && (lead < 0x20 || lead == 0x7F))) {
            // One byte is escaped and the walk goes on right after it, so valid text behind it
            // survives: the bytes e2 82 41 become \xe2\x82A.
            const auto byte = static_cast<unsigned char>(text[at++]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
            continue;
        }
        out.append(text, at, length);
        at += length;
    }
    return out;
}

}  // namespace station
