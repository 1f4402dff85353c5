// tabula-conformance: runs the 8086 single-step test suite on the machine's
// real decode, dispatch and completion stages, driven by a BIOS image's
// tables, and reports per file, per deviation category and per opcode status.
// Where the machine has a translator (built with it, and TABULA_TRANSLATOR
// not 0 in the environment), every test runs a second time as a translated
// block, which must be judged as the first run is.
//
//   tabula-conformance [--metadata FILE] [--summary OUT.json] [--verbose] BIOS_IMAGE PATH...
//
// PATH is a test file (.json or .json.gz) or a folder of them. Exit status 0
// exactly when every test matched the chip or differed only as a listed
// deviation explains, and its translated run, where it has one, was judged
// alike.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "machine/lockstep.h"
#include "machine/machine_state.h"
#include "tools/conformance/deviations.h"
#include "tools/conformance/single_step.h"
#include "tools/conformance/suite_test.h"

namespace fs = std::filesystem;
using namespace tabula::conformance;

namespace {

// Indexed by bit position in FLAGS. Bits that hold no flag are named by their number, so a mask
// that covers them still prints something readable. A difference of 0x0041 has bits 0 and 6 set
// and prints as CF ZF.
constexpr const char* FLAG_NAMES[16] = {"CF", "1",  "PF", "3",  "AF", "5",  "ZF", "SF",
                                        "TF", "IF", "DF", "OF", "12", "13", "14", "15"};
// The statuses reported at the end, in this order; any other status the
// metadata names follows them.
const std::vector<std::string> STATUS_ORDER = {"normal", "undocumented", "alias", "undefined", "fpu"};

// An empty metadata means the metadata.json beside each test file is looked up; an empty summary
// means no JSON is written. bios and paths are filled once parse_options has found at least two
// positional arguments.
struct Options {
    std::optional<fs::path> metadata;
    std::optional<fs::path> summary;
    bool verbose = false;
    fs::path bios;
    std::vector<fs::path> paths;
};

// Keeps tests equal to passed + deviations + failed: a verdict raises tests and one of the three,
// and adding another tally adds the four together. The same type counts one file, one opcode
// status and the whole run.
struct Tally {
    unsigned tests = 0, passed = 0, deviations = 0, failed = 0;
    void add(VerdictKind kind) {
        ++tests;
        if (kind == VerdictKind::PASSED) ++passed;
        if (kind == VerdictKind::DEVIATION) ++deviations;
        if (kind == VerdictKind::FAILED) ++failed;
    }
    void add(const Tally& other) {
        tests += other.tests;
        passed += other.passed;
        deviations += other.deviations;
        failed += other.failed;
    }
};

// The translated runs: their verdicts, the tests no block ran whole by the
// translator's reason (NOT_REFUSED: none, the block ended or was left
// early), and those no way runs, as a deviation prevents it.
struct TranslatedTally {
    Tally ran;
    // One slot more than the translator has reasons. The last one, at index REFUSAL_COUNT, counts
    // tests without a reason, so loops over the array run to <= REFUSAL_COUNT.
    unsigned refused[tabula::REFUSAL_COUNT + 1] = {};
    unsigned not_run = 0;
    // Includes the last slot, so a block left early counts as refused here too. With a translator,
    // ran.tests + all_refused() + not_run therefore adds up to the number of tests judged in the
    // first run.
    unsigned all_refused() const {
        unsigned sum = 0;
        for (unsigned count : refused) sum += count;
        return sum;
    }
    void add(const TranslatedTally& other) {
        ran.add(other.ran);
        for (unsigned r = 0; r <= tabula::REFUSAL_COUNT; ++r) refused[r] += other.refused[r];
        not_run += other.not_run;
    }
};

// The bound check keeps the extra slot's index out of REFUSAL_NAMES, which is read here just for
// indices below REFUSAL_COUNT.
const char* refusal_name(unsigned reason) {
    return reason < tabula::REFUSAL_COUNT ? tabula::REFUSAL_NAMES[reason] : "no block runs the whole test";
}

// applied counts tests that meet the deviation's condition whatever their verdict; excused counts
// those whose whole verdict was DEVIATION and which this deviation helped to explain.
struct CategoryCount {
    unsigned applied = 0, excused = 0;
};

// digits is a minimum width, padded with zeros, and longer values are not cut: hex(0x5, 4) gives
// 0x0005, hex(0x12345, 4) gives 0x12345. With the widths used here a 32-bit value needs at most
// ten characters and the terminator, which fits the buffer.
std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

void usage() {
    std::cerr << "usage: tabula-conformance [--metadata FILE] [--summary OUT.json] [--verbose] BIOS_IMAGE PATH...\n"
                 "  PATH: a suite file (.json or .json.gz) or a folder of them\n";
}

// Options and positional arguments may come in any order, and an option given twice keeps its last
// value. An empty result means the message is already printed and main has just to return 2; a
// request for help ends the process here with status 0.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--metadata" || arg == "--summary") {
            // Must come before the ++i below, which takes the next argument as the file name and
            // would otherwise run past the end of argv.
            if (i + 1 >= argc) {
                std::cerr << "tabula-conformance: " << arg << " needs a file name\n";
                return std::nullopt;
            }
            (arg == "--metadata" ? options.metadata : options.summary) = fs::path(argv[++i]);
        } else if (arg == "--help" || arg == "-h") {
            usage();
            std::exit(0);
        } else if (arg.starts_with("--")) {
            std::cerr << "tabula-conformance: unknown option " << arg << "\n";
            return std::nullopt;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2) {
        usage();
        return std::nullopt;
    }
    options.bios = positional[0];
    options.paths.assign(positional.begin() + 1, positional.end());
    return options;
}

// Used for the contents of folders, not for files named on the command line. metadata.json is left
// out because it lies among the tests and shares their ending. The whole name is tested since the
// path's own extension of a .json.gz file would be just .gz.
bool is_suite_file(const fs::path& p) {
    std::string name = p.filename().string();
    if (name == "metadata.json") return false;
    return name.ends_with(".json") || name.ends_with(".json.gz");
}

// Throws when the file cannot be opened, which main turns into status 2. An empty file gives an
// empty vector; the runner's constructor then rejects it as too short for its table directory.
std::vector<uint8_t> read_binary(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path.string() + ": cannot open");
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// What m.where means depends on the kind: an index into the suite's registers, the flags mask, an
// offset in the register file or a linear address. A new kind needs its own reading of the fields
// here, matching how the runner fills them.
std::string describe(const Mismatch& m, uint32_t machine_area_end) {
    switch (m.kind) {
    case MismatchKind::REGISTER:
        return std::string(SUITE_REGISTER_NAMES[m.where]) + ": expected " + hex(m.expected, 4) + ", got " +
               hex(m.actual, 4);
    case MismatchKind::FLAGS: {
        std::string text = "flags: expected " + hex(m.expected, 4) + ", got " + hex(m.actual, 4) + " (mask " +
                           hex(m.where, 4) + "), differ in";
        // The XOR leaves the bits that differ and the mask drops those the comparison ignored.
        // Expected 0xF046 and got 0xF002 give 0x0044, printed as PF ZF; with mask 0xFFBF bit 6
        // falls away and PF alone is named.
        uint32_t differing = (m.expected ^ m.actual) & m.where;
        for (int bit = 0; bit < 16; ++bit)
            if (differing & (1u << bit)) text += std::string(" ") + FLAG_NAMES[bit];
        return text;
    }
    case MismatchKind::FLAG_BYTE:
        return "flag byte at register-file offset " + std::to_string(m.where) + " holds " + std::to_string(m.actual);
    case MismatchKind::MEMORY:
        return "[" + hex(m.where, 5) + "]: expected " + hex(m.expected, 2) + ", got " + hex(m.actual, 2);
    case MismatchKind::UNEXPECTED_WRITE:
        // Addresses from the register file's base up to the end of the machine area are shown as
        // offsets from that base, as no test memory is kept there. The mismatch's expected field
        // is a plain 0 for this kind, so the text shows the written value alone.
        if (m.where >= tabula::REGISTER_FILE_BASE && m.where < machine_area_end)
            return "register-file byte " + std::to_string(m.where - tabula::REGISTER_FILE_BASE) + ": written " +
                   hex(m.actual, 2) + ", a byte no instruction may change";
        return "[" + hex(m.where, 5) + "]: written " + hex(m.actual, 2) + ", the chip left it alone";
    case MismatchKind::ZERO_SLOT: return "register-file word 12 (the zero slot) holds " + hex(m.actual, 4);
    case MismatchKind::UNFINISHED:
        return "the instruction did not finish within " + std::to_string(m.actual) + " steps";
    // The runner stores the plain stages' value as expected and the loop's as actual, while the
    // state difference takes the loop's value first. Hence actual goes before expected in this
    // call.
    case MismatchKind::LOOP_DIFFERS:
        return "the emulator's loop ends otherwise than the plain stages: " +
               tabula::describe({static_cast<tabula::StatePart>(m.detail), m.where, m.actual, m.expected});
    }
    return "?";
}

// Prints the test, its bytes and the mismatches no deviation explained. That list can be empty for
// a translated run that failed because its verdict differed from the first run's; main adds a line
// saying so.
void show_failure(const fs::path& file, const SuiteTest& test, const Verdict& verdict, uint32_t machine_area_end,
                  const char* way = "") {
    std::string bytes;
    for (uint8_t b : test.bytes) {
        char text[4];
        std::snprintf(text, sizeof text, bytes.empty() ? "%02X" : " %02X", b);
        bytes += text;
    }
    std::cout << "  FAIL" << way << " " << file.filename().string() << " idx " << test.idx << ": " << test.name << " ["
              << bytes << "]";
    if (!verdict.applied.empty()) {
        std::cout << " (deviations applied:";
        for (const Deviation* d : verdict.applied) std::cout << " " << d->id;
        std::cout << ")";
    }
    std::cout << "\n";
    for (const Mismatch& m : verdict.unexplained) std::cout << "    " << describe(m, machine_area_end) << "\n";
}

// A whole of 0 gives 100.0% without dividing, which happens for a status in STATUS_ORDER that no
// test had. The result is rounded to one decimal: 1 of 3 gives 33.3%, but 9999 of 10000 gives
// 100.0%, so the failed count beside it is what tells whether anything failed.
std::string percent(unsigned part, unsigned whole) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", whole ? 100.0 * part / whole : 100.0);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    // Status 2 means the run could not be set up or its summary not written; status 1 is kept for
    // runs that finished and found something wrong.
    if (!options) return 2;

    std::vector<uint8_t> image;
    // Held by pointer because it is built inside the try block and used after it. Its constructor
    // throws for an image that is too large or too short for a directory entry it needs.
    std::unique_ptr<SingleStepRunner> runner;
    try {
        image = read_binary(options->bios);
        runner = std::make_unique<SingleStepRunner>(image);
    } catch (const std::exception& e) {
        std::cerr << "tabula-conformance: " << options->bios.string() << ": " << e.what() << "\n";
        return 2;
    }
    for (const std::string& w : runner->warnings()) std::cerr << "tabula-conformance: warning: " << w << "\n";

    std::vector<fs::path> files;
    for (const fs::path& p : options->paths) {
        // With an error code the two queries report a missing path as false and do not throw, so
        // it reaches the last branch and its message.
        std::error_code error;
        if (fs::is_directory(p, error)) {
            std::vector<fs::path> found;
            for (const auto& entry : fs::directory_iterator(p))
                if (entry.is_regular_file() && is_suite_file(entry.path())) found.push_back(entry.path());
            // A directory iterator gives entries in no set order; sorting makes reports comparable
            // from run to run. The paths keep their command-line order, and a file reached by two
            // of them is run and counted twice.
            std::sort(found.begin(), found.end());
            if (found.empty()) {
                std::cerr << "tabula-conformance: " << p.string() << ": no test files (.json or .json.gz)\n";
                return 2;
            }
            files.insert(files.end(), found.begin(), found.end());
        } else if (fs::is_regular_file(p, error)) {
            files.push_back(p);
        } else {
            std::cerr << "tabula-conformance: " << p.string() << ": no such file or folder\n";
            return 2;
        }
    }

    // Keyed by the metadata file's path, so a folder's file is loaded once, and one given by
    // --metadata serves every test file. A std::map does not move its elements as it grows, so the
    // references handed out stay valid.
    std::map<fs::path, SuiteMetadata> metadata_by_folder;
    auto metadata_for = [&](const fs::path& file) -> const SuiteMetadata& {
        fs::path source = options->metadata ? *options->metadata : file.parent_path() / "metadata.json";
        auto found = metadata_by_folder.find(source);
        if (found != metadata_by_folder.end()) return found->second;
        // Without a metadata file beside the tests, this default value is cached too, so the
        // warning appears once per folder. A file named by --metadata goes to load without the
        // existence test.
        SuiteMetadata loaded;
        if (options->metadata || fs::exists(source))
            loaded = SuiteMetadata::load(source);
        else
            std::cerr << "tabula-conformance: warning: no " << source.string()
                      << "; flags are compared in full and statuses are unknown\n";
        return metadata_by_folder.emplace(source, std::move(loaded)).first->second;
    };

    std::span<const Deviation> categories = deviations();
    // Keyed by the address of each entry in the deviation list, which the verdicts point to as
    // well. Output loops run over the list itself, since the map's order is that of addresses.
    std::map<const Deviation*, CategoryCount> category_counts;
    std::map<std::string, Tally> by_status;
    Tally total;
    TranslatedTally translated_total;
    unsigned unreadable_files = 0;
    nlohmann::json summary_files = nlohmann::json::array();

    for (const fs::path& file : files) {
        std::vector<SuiteTest> tests;
        const SuiteMetadata* metadata = nullptr;
        // A file whose tests or metadata fail to load does not stop the others. It is counted, and
        // the count alone makes the exit status 1.
        try {
            tests = read_suite_file(file);
            metadata = &metadata_for(file);
        } catch (const std::exception& e) {
            std::cerr << "tabula-conformance: " << e.what() << "\n";
            std::cout << file.filename().string() << ": unreadable\n";
            ++unreadable_files;
            continue;
        }
        Tally tally;
        TranslatedTally translated;
        std::map<const Deviation*, unsigned> file_categories;
        for (const SuiteTest& test : tests) {
            InstructionShape shape = instruction_shape(test.bytes);
            // The reg field of the ModR/M byte is part of the key because some 8086 opcodes, such
            // as 0xF7, select their operation by it. The entry gives both the mask for comparing
            // flags and the status the test is counted under.
            const OpcodeInfo& info = metadata->lookup(shape.opcode, shape.modrm_reg());
            Verdict verdict;
            const Deviation* blocker = nullptr;
            // prevents_run may be null, so it is tested before the call.
            for (const Deviation& d : categories)
                if (d.prevents_run && d.prevents_run(test, runner->machine_area_end())) blocker = &d;
            if (blocker) {
                verdict.kind = VerdictKind::DEVIATION;
                // No run means no Outcome for judge, so the verdict is written by hand. Naming the
                // blocker in both lists makes the test count as met and as excused below.
                verdict.applied = verdict.explained = {blocker};
            } else {
                Outcome outcome = runner->run(test, info.flags_mask);
                verdict = judge({test, shape, outcome, info.flags_mask});
            }
            tally.add(verdict.kind);
            by_status[info.status].add(verdict.kind);
            for (const Deviation* d : verdict.applied) ++category_counts[d].applied;
            // A failed test may have some mismatches explained and others not; its explained
            // deviations are not counted as excused.
            if (verdict.kind == VerdictKind::DEVIATION)
                for (const Deviation* d : verdict.explained) {
                    ++category_counts[d].excused;
                    ++file_categories[d];
                }
            if (verdict.kind == VerdictKind::FAILED && options->verbose)
                show_failure(file, test, verdict, runner->machine_area_end());
            // Comes before the blocker test, so not_run stays 0 on a machine without a translator.
            if (!runner->translates()) continue;
            if (blocker) {
                ++translated.not_run;
                continue;
            }
            const Outcome through = runner->run(test, info.flags_mask, true);
            // A refused test gets no translated verdict and is no failure; its first run's verdict
            // stands. Judging it here would judge the loop again, which finishes what a block
            // leaves.
            if (!through.translated) {
                ++translated.refused[through.refusal];
                continue;
            }
            Verdict translated_verdict = judge({test, shape, through, info.flags_mask});
            // A translated run is judged as the loop's is, or it fails.
            const bool alike =
                translated_verdict.kind == verdict.kind && translated_verdict.explained == verdict.explained;
            // If the first run passed and this one is within deviations, it fails, as it does when
            // both are within deviations but the explaining lists differ. When both runs failed
            // they are alike, and the failure counts in each tally.
            if (!alike) translated_verdict.kind = VerdictKind::FAILED;
            translated.ran.add(translated_verdict.kind);
            if (translated_verdict.kind == VerdictKind::FAILED && options->verbose) {
                show_failure(file, test, translated_verdict, runner->machine_area_end(), " (translated)");
                if (!alike) std::cout << "    judged otherwise than the loop's run\n";
            }
        }
        total.add(tally);
        translated_total.add(translated);

        std::cout << file.filename().string() << ": " << tally.passed << " passed, " << tally.failed << " failed";
        nlohmann::json file_json = {{"file", file.filename().string()}, {"tests", tally.tests},
                                    {"passed", tally.passed},           {"deviations", tally.deviations},
                                    {"failed", tally.failed},           {"categories", nlohmann::json::object()}};
        if (tally.deviations) {
            std::cout << ", " << tally.deviations << " within deviations (";
            bool first = true;
            // Walks the full list to print in its order, skipping deviations that excused nothing
            // in this file.
            for (const Deviation& d : categories) {
                auto it = file_categories.find(&d);
                if (it == file_categories.end()) continue;
                std::cout << (first ? "" : ", ") << d.id << " " << it->second;
                file_json["categories"][d.id] = it->second;
                first = false;
            }
            std::cout << ")";
        }
        if (runner->translates()) {
            std::cout << "; translated " << translated.ran.passed << " passed, " << translated.ran.failed << " failed, "
                      << translated.ran.deviations << " within deviations, " << translated.all_refused() << " refused";
            file_json["translated"] = {{"tests", translated.ran.tests},           {"passed", translated.ran.passed},
                                       {"deviations", translated.ran.deviations}, {"failed", translated.ran.failed},
                                       {"refused", translated.all_refused()},     {"not_run", translated.not_run}};
        }
        std::cout << "\n";
        summary_files.push_back(file_json);
    }

    std::cout << "\ndeviation categories (tests meeting the condition, tests excused):\n";
    nlohmann::json summary_categories = nlohmann::json::object();
    for (const Deviation& d : categories) {
        // Indexing creates a zero count for a deviation no test met, so it is still printed, as 0
        // met, 0 excused.
        CategoryCount count = category_counts[&d];
        std::cout << "  " << d.id << ": " << count.applied << " met, " << count.excused << " excused\n";
        summary_categories[d.id] = {{"met", count.applied}, {"excused", count.excused}, {"reason", d.reason}};
    }

    std::cout << "\nby opcode status:\n";
    nlohmann::json summary_statuses = nlohmann::json::object();
    std::vector<std::string> statuses = STATUS_ORDER;
    // by_status is sorted by name, so statuses missing from STATUS_ORDER are appended
    // alphabetically.
    for (const auto& [status, tally] : by_status)
        if (std::find(statuses.begin(), statuses.end(), status) == statuses.end()) statuses.push_back(status);
    for (const std::string& status : statuses) {
        // Indexing adds an empty tally for a listed status no test had, printed as 0/0 passed.
        // Inserting is harmless to the loop, which walks the separate vector of names.
        Tally t = by_status[status];
        std::cout << "  " << status << ": " << t.passed << "/" << t.tests << " passed (" << percent(t.passed, t.tests)
                  << "), " << t.deviations << " within deviations, " << t.failed << " failed\n";
        summary_statuses[status] = {
            {"tests", t.tests}, {"passed", t.passed}, {"deviations", t.deviations}, {"failed", t.failed}};
    }

    // Stays null in the JSON without a translator, so a reader can tell that from a translator
    // whose counts are zero.
    nlohmann::json summary_translated = nullptr;
    if (runner->translates()) {
        const TranslatedTally& t = translated_total;
        std::cout << "\nthrough the translator: " << t.ran.tests << " of " << total.tests << " tests ran as blocks, "
                  << t.ran.passed << " passed, " << t.ran.deviations << " within deviations, " << t.ran.failed
                  << " failed; " << t.not_run
                  << " not run (a deviation prevents it); refused:" << (t.all_refused() ? "\n" : " none\n");
        nlohmann::json refused = nlohmann::json::object();
        for (unsigned r = 0; r <= tabula::REFUSAL_COUNT; ++r) {
            if (t.refused[r] == 0) continue;
            std::cout << "  " << refusal_name(r) << ": " << t.refused[r] << "\n";
            refused[refusal_name(r)] = t.refused[r];
        }
        summary_translated = {{"tests", t.ran.tests},   {"passed", t.ran.passed}, {"deviations", t.ran.deviations},
                              {"failed", t.ran.failed}, {"not_run", t.not_run},   {"refused", refused}};
    } else {
        std::cout << "\nno translator: every test ran through the loop alone\n";
    }

    if (options->summary) {
        nlohmann::json summary = {
            {"bios_image", options->bios.string()}, {"files", summary_files}, {"categories", summary_categories},
            {"statuses", summary_statuses},         {"tests", total.tests},   {"passed", total.passed},
            {"deviations", total.deviations},       {"failed", total.failed}, {"unreadable_files", unreadable_files},
            {"translated", summary_translated}};
        std::ofstream out(*options->summary);
        out << summary.dump(2) << "\n";
        // One check after writing covers a failed open too, as a stream that did not open stays in
        // its failed state. Returning here skips the closing totals.
        if (!out) {
            std::cerr << "tabula-conformance: " << options->summary->string() << ": cannot write\n";
            return 2;
        }
    }

    if (unreadable_files) std::cout << unreadable_files << " files could not be read\n";
    std::cout << total.deviations << " of " << total.tests << " tests differ from the chip only as listed deviations\n";
    std::cout << total.passed << " passed, " << total.failed << " failed\n";
    // Refused tests, tests not run and warnings do not affect the status. The translated failures
    // need their own condition, since total counts first runs alone.
    return total.failed == 0 && translated_total.ran.failed == 0 && unreadable_files == 0 ? 0 : 1;
}
