// Which host names a DOS drive can hold, and under what name: DOS keeps one
// upper-case 8.3 name a file (eight characters, a dot, three), compares
// names without regard to case, and reserves its device names.
#pragma once

#include <string>
#include <string_view>

namespace tabula::dos {

// The DOS name of a host file or folder name ("readme.txt" -> "README.TXT"),
// or an empty string with `why` set to the reason DOS cannot hold it.
std::string dos_name_of(std::string_view host_name, std::string& why);

// Upper case of the ASCII letters, for comparing names as DOS does.
std::string dos_upper(std::string_view name);

}  // namespace tabula::dos
