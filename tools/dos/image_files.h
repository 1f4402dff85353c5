// Whole files that tabula-dos writes for a run: the images it copies and
// the small text files it puts on the boot floppy.
#pragma once

#include <string>

namespace tabula::dos {

// Copies an image to `to` (replacing it), leaving holes where it has whole
// blocks of zeros: a drive image is mostly empty. Written beside `to` first,
// so that `to` is never half written.
bool copy_image(const std::string& from, const std::string& to, std::string& why);

// Writes a file that must not exist yet.
bool write_new_file(const std::string& path, const std::string& text, std::string& why);

}  // namespace tabula::dos
