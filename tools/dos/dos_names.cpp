/*
 * Tests a host name against DOS's rules and gives its upper-case form, or refuses it with a reason
 * worded to follow the name in a message. Characters are checked first, then the parts around the
 * dot, then the reserved devices, so a name that breaks several rules reports the first in that
 * order. Case folding touches ASCII letters alone and does not depend on the locale.
 */
#include "tools/dos/dos_names.h"

#include <array>

namespace tabula::dos {
namespace {

// Beside letters and digits, the characters a DOS name may hold.
constexpr std::string_view NAME_PUNCTUATION = "!#$%&'()-@^_`{}~";

// Names that DOS opens as devices, whatever their extension.
constexpr std::array<std::string_view, 12> DEVICE_NAMES = {"CON",  "PRN",  "AUX",  "NUL",  "CLOCK$", "COM1",
                                                           "COM2", "COM3", "COM4", "LPT1", "LPT2",   "LPT3"};

bool name_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           NAME_PUNCTUATION.find(c) != std::string_view::npos;
}

}  // namespace

std::string dos_upper(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

std::string dos_name_of(std::string_view host_name, std::string& why) {
    const size_t dot = host_name.find('.');
    // Without a dot the whole name is the base and the extension is empty. Otherwise the split is
    // at the first dot: "a.tar.gz" gives "a" and "tar.gz", and the dot left in the extension
    // refuses it below.
    const std::string_view base = host_name.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? "" : host_name.substr(dot + 1);
    for (char c : host_name) {
        if (c != '.' && !name_character(c)) {
            // Plain char may be signed; without the cast a byte such as 0xC3 could compare as
            // negative and pass for a control character.
            if (static_cast<unsigned char>(c) >= 0x80) {
                why = "has a character beyond ASCII";
            } else if (c == ' ') {
                why = "has a space";
            } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                why = "has a control character";
            } else {
                why = std::string("has a character DOS names cannot hold: '") + c + "'";
            }
            return "";
        }
    }
    if (base.empty()) {
        why = "starts with a dot";
    } else if (extension.find('.') != std::string_view::npos) {
        why = "has more than one dot";
    } else if (dot != std::string_view::npos && extension.empty()) {
        why = "ends with a dot";
    } else if (base.size() > 8 || extension.size() > 3) {
        why = "is longer than 8.3 (eight characters, a dot, three)";
    } else {
        // The base alone is compared, so "con.txt" is refused like "CON".
        for (std::string_view device : DEVICE_NAMES) {
            if (dos_upper(base) == device) {
                why = "is the name of a DOS device";
                return "";
            }
        }
        return dos_upper(host_name);
    }
    return "";
}

}  // namespace tabula::dos
