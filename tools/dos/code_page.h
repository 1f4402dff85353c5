// Host text for DOS: UTF-8 into code page 437, DOS's characters, as the
// firmware translates keys and screen characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tabula::dos {

// The code page 437 bytes of printable UTF-8 text; empty, with the first
// character that has none in `why`, otherwise (control characters too).
std::optional<std::string> code_page_437_of(std::string_view text, std::string& why);

}  // namespace tabula::dos
