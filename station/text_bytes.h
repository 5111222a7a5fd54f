#pragma once
// A unit's texts are bytes, most of them UTF-8: where a byte is not part of
// valid UTF-8, the station keeps it and shows it escaped.

#include <cstddef>
#include <string>

namespace station {

// The length of the valid UTF-8 sequence at text[at] (no overlong form, no
// surrogate, at most U+10FFFF, not NUL), or 0.
std::size_t utf8_length(const std::string& text, std::size_t at);

// text with every byte that is not part of valid UTF-8 written \xHH; valid
// UTF-8 is left as it is. With controls, control characters (NUL, below
// 0x20, DEL) are written so too.
std::string non_utf8_escaped(const std::string& text, bool controls = false);

}  // namespace station
