/*
 * Turns UTF-8 text into code page 437 bytes, one character at a time. code_page_437_of decodes
 * with next_code_point, passes printable ASCII through and looks the rest up in the table. The
 * first character without a byte ends the whole conversion, so no half-converted text comes out.
 */
#include "tools/dos/code_page.h"

#include <cstdint>

#include "tools/dos/code_page_437.h"

namespace tabula::dos {
namespace {

// The next code point of UTF-8 text, or -1 for a malformed sequence.
int32_t next_code_point(std::string_view text, size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at++]);
    if (lead < 0x80) return lead;
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    if (extra < 0 || lead > 0xF4) return -1;
    // Keeps the lead byte's share of the value: five bits when one byte follows, four for two,
    // three for three. In C3 A9, C3 gives 3, and 3 << 6 | 0x29 is 0xE9.
    int32_t point = lead & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) return -1;
        point = (point << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
    }
    static constexpr int32_t LEAST[] = {0, 0x80, 0x800, 0x10000};
    // Refuses a longer form than the value needs, such as C0 80 for 0, and the surrogates, which
    // UTF-8 does not allow.
    return point < LEAST[extra] || (point >= 0xD800 && point <= 0xDFFF) ? -1 : point;
}

}  // namespace

std::optional<std::string> code_page_437_of(std::string_view text, std::string& why) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = at;
        const int32_t point = next_code_point(text, at);
        if (point >= 0x20 && point < 0x7F) {
            out += static_cast<char>(point);
            continue;
        }
        // Beyond ASCII, the upper half of the code page; its lower symbols
        // are control characters to DOS.
        int found = -1;
        for (int byte = 0x80; byte <= 0xFF && point > 0x7F; ++byte) {
            if (CODE_PAGE_437[byte] == point) found = byte;
        }
        if (found < 0) {
            if (point < 0) {
                why = "text that is not UTF-8";
            } else if (point < 0x20 || point == 0x7F) {
                why = "a control character";
            } else {
                why.assign(1, '\'').append(text.substr(start, at - start)).append("', which code page 437 lacks");
            }
            return std::nullopt;
        }
        out += static_cast<char>(found);
    }
    return out;
}

}  // namespace tabula::dos
