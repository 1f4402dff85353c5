// tabula-stencils: turns the object file of translator/stencils.cpp into
// C++ source that the translator copies blocks from. For each entry of the
// object's table `tabula_stencils` it takes the function's machine code and
// the places in it that the translator fills in where it copies it: the
// ways on to the next instruction and out of the block, and calls into the
// program. Anything else the code refers to (data, other code of the
// object) is refused, since a copy of the code could not reach it, and the
// build stops with the stencil named.
//
// usage: tabula-stencils OBJECT HEADER SOURCE
#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// The order is shared with TARGETS in print_patch and with the PatchTarget enum that main writes
// into the header; CALL comes out there as PATCH_PROGRAM.
enum Target : uint8_t { NEXT, LEAVE, CALL, LIBRARY };

// A rel32 to fill in: to the next instruction's code, the block's way out,
// the program's function or data `index`, or offset `index` of the library.
struct Patch {
    // Byte offset of the four-byte field from the start of the stencil's code; for the library's
    // patches main shifts it to count from the start of the library.
    uint32_t at;
    Target target;
    // Stays 0 for NEXT and LEAVE. For LIBRARY it first holds a position in library_sections and
    // becomes a byte offset once main has laid the library out.
    uint32_t index;
    int64_t addend;
};

struct Stencil {
    std::vector<uint8_t> code;
    std::vector<Patch> patches;
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "tabula-stencils: %s\n", why.c_str());
    std::exit(1);
}

// Holds the whole object file in memory, with its section headers and symbols copied into vectors
// that the constructor fills and nothing changes later. The references and pointers that the
// methods hand out point into these, so they are good only as long as the Object lives. Input that
// a check refuses ends the program through fail(), so callers have no error result to test.
class Object {
public:
    explicit Object(const char* path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) fail(std::string("cannot read ") + path);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes_.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0)
            fail(std::string(path) + " is not an ELF file");
        const auto& header = at<Elf64_Ehdr>(0);
        if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != EM_X86_64 || header.e_type != ET_REL)
            fail(std::string(path) + " is not an x86-64 relocatable object");
        for (uint32_t i = 0; i < header.e_shnum; ++i)
            sections_.push_back(at<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr)));
        for (uint32_t i = 0; i < sections_.size(); ++i)
            if (sections_[i].sh_type == SHT_SYMTAB) symbol_section_ = i;
        // Section 0 of an ELF file is the reserved null section, so index 0 can stand for "no
        // symbol table found".
        if (symbol_section_ == 0) fail("the object has no symbol table");
        const Elf64_Shdr& symbols = sections_[symbol_section_];
        for (uint64_t k = 0; k < symbols.sh_size / sizeof(Elf64_Sym); ++k)
            symbols_.push_back(at<Elf64_Sym>(symbols.sh_offset + k * sizeof(Elf64_Sym)));
    }

    const Elf64_Sym& symbol(uint32_t index) const {
        if (index >= symbols_.size()) fail("a relocation names no symbol");
        return symbols_[index];
    }
    std::string symbol_name(const Elf64_Sym& s) const {
        return string_at(sections_[symbol_section_].sh_link, s.st_name);
    }
    const Elf64_Sym& find_symbol(const std::string& name) const {
        // An undefined entry of the same name is only a reference, with no section or bytes to
        // read, so it is passed over.
        for (const Elf64_Sym& s : symbols_)
            if (symbol_name(s) == name && s.st_shndx != SHN_UNDEF) return s;
        fail("the object defines no " + name);
    }
    const Elf64_Shdr& section(uint32_t index) const {
        if (index >= sections_.size()) fail("a symbol names no section");
        return sections_[index];
    }
    const uint8_t* section_bytes(uint32_t index, uint64_t offset, uint64_t size) const {
        const Elf64_Shdr& s = sections_.at(index);
        // A SHT_NOBITS section has a size but takes up no bytes in the file, so there is nothing
        // to point at.
        if (s.sh_type == SHT_NOBITS || offset + size > s.sh_size) fail("a symbol lies outside its section");
        return bytes_.data() + s.sh_offset + offset;
    }
    // The relocations that apply to section `index`.
    std::vector<Elf64_Rela> relocations_of(uint32_t index) const {
        std::vector<Elf64_Rela> found;
        for (const Elf64_Shdr& s : sections_) {
            // In a relocation section sh_info is the section being patched. Other types use the
            // field differently, so a match here means nothing until sh_type has been checked too.
            if (s.sh_info != index) continue;
            if (s.sh_type == SHT_REL) fail("relocations without addends are not expected on x86-64");
            if (s.sh_type != SHT_RELA) continue;
            for (uint64_t k = 0; k < s.sh_size / sizeof(Elf64_Rela); ++k)
                found.push_back(at<Elf64_Rela>(s.sh_offset + k * sizeof(Elf64_Rela)));
        }
        return found;
    }
    // The function symbol at `value` of section `index`.
    const Elf64_Sym* function_at(uint32_t index, uint64_t value) const {
        for (const Elf64_Sym& s : symbols_)
            if (s.st_shndx == index && s.st_value == value && ELF64_ST_TYPE(s.st_info) == STT_FUNC) return &s;
        return nullptr;
    }

private:
    template <typename T>
    T at(uint64_t offset) const {
        if (offset + sizeof(T) > bytes_.size()) fail("the object is cut short");
        T value;
        // The offset need not be aligned for T, so the value is copied out instead of being read
        // through a cast pointer.
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }
    std::string string_at(uint32_t section, uint32_t offset) const {
        const Elf64_Shdr& s = sections_.at(section);
        if (offset >= s.sh_size) fail("a name lies outside its string table");
        const char* text = reinterpret_cast<const char*>(bytes_.data() + s.sh_offset + offset);
        return std::string(text, strnlen(text, s.sh_size - offset));
    }

    std::vector<uint8_t> bytes_;
    std::vector<Elf64_Shdr> sections_;
    std::vector<Elf64_Sym> symbols_;
    uint32_t symbol_section_ = 0;
};

// What the copies refer to: the program's symbols by name, and the
// object's own code and read-only data that they need, laid out once as the
// library that the translator puts beside the blocks.
struct References {
    std::vector<std::string> program;
    std::map<std::string, uint32_t> program_index;
    std::vector<uint32_t> library_sections;         // in the order laid out
    std::map<uint32_t, uint32_t> library_position;  // section -> index in library_sections
};

// The patch for relocation `r` in `what`, a stencil or a library section.
Patch patch_for(const Object& object, const Elf64_Rela& r, uint64_t base, uint32_t own_section, const std::string& what,
                References& refs) {
    const Elf64_Sym& target = object.symbol(ELF64_R_SYM(r.r_info));
    const std::string target_name = object.symbol_name(target);
    const std::string shown = target_name.empty() ? std::string("a section of its object") : target_name;
    const uint32_t type = ELF64_R_TYPE(r.r_info);
    // Both accepted types store a 32-bit distance from the place patched, which can be worked out
    // anew for each copy.
    if (type != R_X86_64_PLT32 && type != R_X86_64_PC32)
        fail(what + " refers to " + shown + " other than by a relative address; a copy of it could not");
    // r_offset counts from the start of the section, and base is where the copied bytes begin in
    // it: a relocation at 0x134 in a function at 0x120 gives `at` 0x14. The addend has to be kept,
    // because the relocation is reckoned from the field's own address while the processor counts
    // from the end of the instruction.
    Patch patch{static_cast<uint32_t>(r.r_offset - base), NEXT, 0, r.r_addend};
    // These two names are tested first, because an undefined symbol is otherwise taken for a
    // function or data of the program.
    if (target_name == "tabula_stencil_next") {
        patch.target = NEXT;
    } else if (target_name == "tabula_stencil_leave") {
        patch.target = LEAVE;
    } else if (target.st_shndx == SHN_UNDEF) {
        if (target_name.empty()) fail(what + " refers to a symbol without a name");
        patch.target = CALL;
        // emplace leaves an existing entry alone, so the first new name gets 0, the next 1, and a
        // repeat of the first gets 0 again without growing the list.
        const auto [it, added] = refs.program_index.emplace(target_name, static_cast<uint32_t>(refs.program.size()));
        if (added) refs.program.push_back(target_name);
        patch.index = it->second;
    } else if (target.st_shndx < SHN_LORESERVE && target.st_shndx != own_section) {
        // Values from SHN_LORESERVE up are not sections but special cases such as absolute
        // symbols. own_section is left out because a stencil's neighbours are not copied with it;
        // main passes UINT32_MAX for library sections, which are copied whole and may refer to
        // themselves.
        const Elf64_Shdr& section = object.section(target.st_shndx);
        if (section.sh_type != SHT_PROGBITS || (section.sh_flags & SHF_WRITE) != 0)
            fail(what + " refers to " + shown + ", which is not code or read-only data");
        const auto [it, added] =
            refs.library_position.emplace(target.st_shndx, static_cast<uint32_t>(refs.library_sections.size()));
        if (added) refs.library_sections.push_back(target.st_shndx);
        patch.target = LIBRARY;
        patch.index = it->second;  // a section for now; its offset once laid out
        // Measures the target from the start of its section instead of from the symbol: a symbol
        // at 0x40 with an addend of -4 gives 60, and a section laid out at 128 makes that 188 in
        // the library.
        patch.addend += static_cast<int64_t>(target.st_value);
    } else {
        fail(what + " refers to " + shown + ", which a copy of it could not reach");
    }
    return patch;
}

// The function's code and what must be filled in where it is copied.
Stencil extract(const Object& object, const Elf64_Sym& function, References& refs) {
    const std::string name = object.symbol_name(function);
    Stencil stencil;
    const uint8_t* code = object.section_bytes(function.st_shndx, function.st_value, function.st_size);
    stencil.code.assign(code, code + function.st_size);
    for (const Elf64_Rela& r : object.relocations_of(function.st_shndx)) {
        if (r.r_offset < function.st_value || r.r_offset >= function.st_value + function.st_size) continue;
        stencil.patches.push_back(patch_for(object, r, function.st_value, function.st_shndx, name, refs));
        // The ways on and out must be jumps: a call there would come back
        // to code that is not copied (the compiler made no tail call).
        const Patch& p = stencil.patches.back();
        if (p.target == NEXT || p.target == LEAVE) {
            // The opcode ends right before the rel32: E9 is the near jump, and 0F 80 to 0F 8F are
            // the conditional ones. A call, E8, matches neither.
            const bool jump = p.at >= 1 && stencil.code[p.at - 1] == 0xE9;
            const bool conditional =
                p.at >= 2 && stencil.code[p.at - 2] == 0x0F && (stencil.code[p.at - 1] & 0xF0) == 0x80;
            if (!jump && !conditional) fail(name + " goes on or out other than by a jump");
        }
    }
    // The way on to the next instruction at the very end is left out: the
    // next instruction's code follows there.
    const size_t size = stencil.code.size();
    // The five bytes are an E9 and its rel32. The byte alone could belong to another instruction,
    // so a NEXT patch must also sit at size - 4: in a 20-byte stencil, E9 at 15 and the patch at
    // 16 leave 15 bytes. Jumps to NEXT elsewhere in the code keep their patches.
    if (size >= 5 && stencil.code[size - 5] == 0xE9)
        for (size_t k = 0; k < stencil.patches.size(); ++k)
            if (stencil.patches[k].target == NEXT && stencil.patches[k].at == size - 4) {
                stencil.code.resize(size - 5);
                stencil.patches.erase(stencil.patches.begin() + static_cast<std::ptrdiff_t>(k));
                break;
            }
    return stencil;
}

void print_patch(FILE* out, const Patch& p, bool first) {
    // The generated addend field is an int32_t, so a value that does not survive the cast is
    // refused rather than cut.
    if (p.at > 0xFFFFFF || p.addend != static_cast<int32_t>(p.addend)) fail("a stencil is too large");
    static const char* const TARGETS[] = {"PATCH_NEXT", "PATCH_LEAVE", "PATCH_PROGRAM", "PATCH_LIBRARY"};
    std::fprintf(out, "%s\n    {%u, %s, %u, %lld}", first ? "" : ",", p.at, TARGETS[p.target], p.index,
                 static_cast<long long>(p.addend));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage: tabula-stencils OBJECT HEADER SOURCE");
    const Object object(argv[1]);

    const Elf64_Sym& table = object.find_symbol("tabula_stencils");
    const uint64_t entries = table.st_size / sizeof(uint64_t);
    std::vector<const Elf64_Sym*> functions(entries, nullptr);
    // The addresses are not in the table's own bytes yet; each relocation inside the table names
    // the function for one eight-byte slot.
    for (const Elf64_Rela& r : object.relocations_of(table.st_shndx)) {
        if (r.r_offset < table.st_value || r.r_offset >= table.st_value + table.st_size) continue;
        if (ELF64_R_TYPE(r.r_info) != R_X86_64_64) fail("the stencil table holds something other than addresses");
        const Elf64_Sym& target = object.symbol(ELF64_R_SYM(r.r_info));
        const Elf64_Sym* function = &target;
        // A relocation may name the function's section, with the function's offset as addend,
        // instead of the function. In the direct form an addend other than 0 would point away from
        // the function's start.
        if (ELF64_ST_TYPE(target.st_info) == STT_SECTION)
            function = object.function_at(target.st_shndx, static_cast<uint64_t>(r.r_addend));
        else if (r.r_addend != 0)
            function = nullptr;
        if (function == nullptr || ELF64_ST_TYPE(function->st_info) != STT_FUNC)
            fail("an entry of the stencil table is not a function");
        // With the table at 0x20, a relocation at 0x30 fills slot 2.
        functions[(r.r_offset - table.st_value) / sizeof(uint64_t)] = function;
    }

    const Elf64_Sym& layout = object.find_symbol("tabula_stencil_layout");
    std::vector<uint64_t> layout_values(layout.st_size / sizeof(uint64_t));
    std::memcpy(layout_values.data(), object.section_bytes(layout.st_shndx, layout.st_value, layout.st_size),
                layout_values.size() * sizeof(uint64_t));

    References refs;
    std::vector<Stencil> stencils;
    // Table order is kept, so entry k of the table becomes CODE[k]. This pass also collects in
    // refs the sections that the library loop below starts from.
    for (const Elf64_Sym* function : functions) stencils.push_back(extract(object, *function, refs));

    // The library: each section it needs once, aligned as it asks, with its
    // own references, which may add more sections.
    std::vector<uint8_t> library;
    std::vector<Patch> library_patches;
    std::vector<uint32_t> library_offset;
    // The bound is read anew each time, as patch_for may append sections. A section is entered
    // only once, so sections that refer to each other still let the loop end.
    for (size_t k = 0; k < refs.library_sections.size(); ++k) {
        // Copied by value, since an append inside the loop may move the vector's storage.
        const uint32_t index = refs.library_sections[k];
        const Elf64_Shdr& section = object.section(index);
        // ELF uses 0 as well as 1 for "no alignment", and 0 would be a division by zero in the
        // padding loop. With 70 bytes laid out and an alignment of 16, the section starts at 80.
        // The offsets give aligned addresses only if the library itself starts at an address
        // aligned at least as far.
        const uint64_t alignment = section.sh_addralign ? section.sh_addralign : 1;
        if (alignment > 64) fail("a section of the library asks for an alignment beyond 64");
        while (library.size() % alignment) library.push_back(0xCC);
        library_offset.push_back(static_cast<uint32_t>(library.size()));
        const uint8_t* bytes = object.section_bytes(index, 0, section.sh_size);
        library.insert(library.end(), bytes, bytes + section.sh_size);
        for (const Elf64_Rela& r : object.relocations_of(index)) {
            Patch p = patch_for(object, r, 0, UINT32_MAX, "the library", refs);
            if (p.target == NEXT || p.target == LEAVE) fail("the library refers to a block's jumps");
            p.at += library_offset.back();
            library_patches.push_back(p);
        }
    }
    // The offsets are complete only here, since a library section may refer to one that is laid
    // out after it.
    for (Stencil& s : stencils)
        for (Patch& p : s.patches)
            if (p.target == LIBRARY) p.index = library_offset[p.index];
    for (Patch& p : library_patches)
        if (p.target == LIBRARY) p.index = library_offset[p.index];

    size_t largest = 0;
    for (const Stencil& s : stencils) largest = std::max(largest, s.code.size());

    // Opened after extraction and layout, so an object refused there leaves earlier output files
    // as they were.
    FILE* header = std::fopen(argv[2], "w");
    FILE* source = std::fopen(argv[3], "w");
    if (!header || !source) fail("cannot write the output");
    std::fprintf(header,
                 "// Made by tabula-stencils from translator/stencils.cpp; not to be edited.\n"
                 "#pragma once\n#include <cstdint>\n\nnamespace tabula::stencils {\n\n"
                 "enum PatchTarget : uint8_t { PATCH_NEXT, PATCH_LEAVE, PATCH_PROGRAM, PATCH_LIBRARY };\n"
                 "// A rel32 at `at` to fill in: to the next instruction's code, the block's\n"
                 "// way out after this one, the program's symbol `index` or offset `index` of\n"
                 "// the library; plus `addend`.\n"
                 "struct Patch {\n    uint32_t at;\n    PatchTarget target;\n    uint32_t index;\n"
                 "    int32_t addend;\n};\n"
                 "struct Code {\n    uint32_t offset;  // in BYTES\n    uint32_t size;\n"
                 "    uint32_t first_patch;\n    uint32_t patches;\n};\n\n"
                 "inline constexpr uint32_t STENCILS = %zu;\n"
                 "inline constexpr uint32_t LARGEST = %zu;  // bytes of the largest stencil\n"
                 "inline constexpr uint32_t LIBRARY_BYTES = %zu;\n"
                 "inline constexpr uint32_t LIBRARY_PATCHES = %zu;\n"
                 "// What the object's compiler made of the machine's layout.\n"
                 "inline constexpr uint64_t LAYOUT[] = {",
                 stencils.size(), largest, library.size(), library_patches.size());
    for (size_t k = 0; k < layout_values.size(); ++k)
        std::fprintf(header, "%s%llu", k ? ", " : "", static_cast<unsigned long long>(layout_values[k]));
    std::fprintf(header,
                 "};\n\nextern const uint8_t BYTES[];\nextern const Code CODE[STENCILS];\n"
                 "extern const Patch PATCHES[];\n"
                 "// Code and read-only data of the object that stencils refer to, once.\n"
                 "extern const uint8_t LIBRARY[];\nextern const Patch LIBRARY_PATCH[];\n"
                 "// The program's functions and data that stencils refer to.\n"
                 "extern const void* const PROGRAM[];\n\n}  // namespace tabula::stencils\n");

    std::fprintf(source, "// Made by tabula-stencils from translator/stencils.cpp; not to be edited.\n");
    // The name is fixed, so HEADER has to be a file of this name for the generated source to find
    // it.
    std::fprintf(source, "#include \"translator_stencils.h\"\n\n");
    // Declared by their linkage names, under names of their own.
    for (size_t k = 0; k < refs.program.size(); ++k)
        std::fprintf(source, "extern \"C\" char tabula_stencil_program_%zu[] __asm__(\"%s\");\n", k,
                     refs.program[k].c_str());
    std::fprintf(source, "\nnamespace tabula::stencils {\n\nconst void* const PROGRAM[] = {");
    for (size_t k = 0; k < refs.program.size(); ++k)
        std::fprintf(source, "%stabula_stencil_program_%zu", k ? ", " : "", k);
    // An array of unknown bound cannot have an empty initializer, so an empty list gets one filler
    // entry, here and in the tables below.
    if (refs.program.empty()) std::fprintf(source, "nullptr");
    const auto print_bytes = [source](const char* name, const std::vector<uint8_t>& bytes) {
        // Closes the array printed before it and leaves its own open for the next print to close,
        // so the order of these calls is part of the output's syntax.
        std::fprintf(source, "};\n\nconst uint8_t %s[] = {", name);
        for (size_t k = 0; k < bytes.size(); ++k)
            std::fprintf(source, "%s%s%u", k ? "," : "", k % 24 == 0 ? "\n    " : "", bytes[k]);
        if (bytes.empty()) std::fprintf(source, "0");
    };
    std::vector<uint8_t> code;
    for (const Stencil& s : stencils) code.insert(code.end(), s.code.begin(), s.code.end());
    print_bytes("BYTES", code);
    print_bytes("LIBRARY", library);
    std::fprintf(source, "};\n\nconst Patch LIBRARY_PATCH[] = {");
    for (size_t k = 0; k < library_patches.size(); ++k) print_patch(source, library_patches[k], k == 0);
    if (library_patches.empty()) std::fprintf(source, "{0, PATCH_NEXT, 0, 0}");
    std::fprintf(source, "};\n\nconst Patch PATCHES[] = {");
    size_t patches = 0;
    for (const Stencil& s : stencils)
        for (const Patch& p : s.patches) print_patch(source, p, patches++ == 0);
    if (patches == 0) std::fprintf(source, "{0, PATCH_NEXT, 0, 0}");
    std::fprintf(source, "};\n\nconst Code CODE[STENCILS] = {");
    size_t offset = 0;
    patches = 0;
    for (size_t k = 0; k < stencils.size(); ++k) {
        const Stencil& s = stencils[k];
        // BYTES and PATCHES were written in this same stencil order, so running sums find each
        // part: sizes 12 and 7 with 2 and 1 patches give {0, 12, 0, 2} and {12, 7, 2, 1}.
        std::fprintf(source, "%s\n    {%zu, %zu, %zu, %zu}", k ? "," : "", offset, s.code.size(), patches,
                     s.patches.size());
        offset += s.code.size();
        patches += s.patches.size();
    }
    std::fprintf(source, "};\n\n}  // namespace tabula::stencils\n");
    // fclose writes out what is still buffered, so an error such as a full disk may show only
    // here.
    if (std::fclose(header) != 0 || std::fclose(source) != 0) fail("cannot write the output");
    return 0;
}
