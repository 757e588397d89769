// SPDX-License-Identifier: MIT
// Text from outside (process, user and endpoint names, paths, a recording's
// lines) made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

// `text` with each byte outside printable ASCII (below 0x20, 0x7f and
// above) as \xNN and each backslash doubled: safe to print, and the bytes
// can be read back from it.
inline std::string Visible(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            shown += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xf];
        }
    }
    return shown;
}
