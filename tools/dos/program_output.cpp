/*
 * Cuts a DOS console stream down to the program's own output while it arrives in pieces of any
 * size. take() drives a set of phases that only move forward, from boot text to program output to
 * exit level to finished, and bytes that follow a marker in the same piece go straight on to the
 * next phase. program_text() holds back what may still turn out to be the end marker or the
 * shell's message, and line_ends() converts what is released, carrying a pending CR over to the
 * next call.
 */
#include "tools/dos/program_output.h"

#include <algorithm>

#include "tools/dos/dos_names.h"

namespace tabula::dos {
namespace {

constexpr size_t BOOT_TEXT_KEPT = 16384;

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// How many bytes at the end of `text` could begin `marker`.
size_t partial_marker(std::string_view text, std::string_view marker) {
    // Tries the longest length first, since a shorter match would release bytes that may already
    // belong to the marker. `marker` must not be empty; with "T:end:" the text "abT:e" gives 3.
    for (size_t length = std::min(text.size(), marker.size() - 1); length > 0; --length) {
        if (text.substr(text.size() - length) == marker.substr(0, length)) return length;
    }
    return 0;
}

}  // namespace

ProgramOutput::ProgramOutput(std::string token, std::string command_word)
    : token_(std::move(token)), not_found_line_(dos_upper("Bad command or filename - \"" + command_word + "\".\r\n")) {}

std::string ProgramOutput::take(std::string_view bytes) {
    switch (phase_) {
    case Phase::BOOT: {
        boot_ += bytes;
        const std::string marker = start_marker(token_) + "\r\n";
        const size_t at = boot_.find(marker);
        if (at == std::string::npos) {
            if (boot_.size() > 2 * BOOT_TEXT_KEPT) boot_.erase(0, boot_.size() - BOOT_TEXT_KEPT);
            return "";
        }
        // Copied out before the erase, which leaves boot_ with just the text ahead of the marker.
        const std::string rest = boot_.substr(at + marker.size());
        boot_.erase(at);
        phase_ = Phase::PROGRAM;
        return program_text(rest);
    }
    case Phase::PROGRAM: return program_text(bytes);
    case Phase::LEVEL: {
        level_text_ += bytes;
        const size_t end = level_text_.find("\r\n");
        if (end == std::string::npos) return "";
        const std::string digits = level_text_.substr(0, end);
        // At most three digits keep std::stoi in range: "12" gives 12, while an empty, longer or
        // non-digit line gives -1 and still finishes the run.
        level_ = !digits.empty() && digits.size() <= 3 &&
                         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })
                     ? std::stoi(digits)
                     : -1;
        phase_ = Phase::FINISHED;
        return "";
    }
    case Phase::FINISHED: return "";
    }
    return "";
}

std::string ProgramOutput::program_text(std::string_view text) {
    held_ += text;
    const std::string marker = end_marker(token_);
    const size_t at = held_.find(marker);
    if (at != std::string::npos) {
        std::string before = held_.substr(0, at);
        const std::string rest = held_.substr(at + marker.size());
        held_.clear();
        phase_ = Phase::LEVEL;
        if (!first_line_done_ && dos_upper(before) == not_found_line_) {
            not_found_ = true;
            before.clear();
        }
        std::string out = line_ends(before);
        // A CR right before the marker has no LF to wait for, so it goes out as it is.
        if (carriage_return_) out += '\r';
        carriage_return_ = false;
        return out + take(rest);
    }
    // The shell's message for an unknown command is held until it is known
    // to be the whole output.
    if (!first_line_done_) {
        const std::string upper = dos_upper(held_);
        if (starts_with(not_found_line_, upper)) return "";
        // The full message with nothing but a possible marker start after it is still undecided;
        // other text after it releases everything.
        if (starts_with(upper, not_found_line_) &&
            partial_marker(held_, marker) == held_.size() - not_found_line_.size()) {
            return "";
        }
    }
    const size_t keep = partial_marker(held_, marker);
    if (keep == held_.size()) return "";
    first_line_done_ = true;
    const std::string ready = held_.substr(0, held_.size() - keep);
    held_.erase(0, held_.size() - keep);
    return line_ends(ready);
}

std::string ProgramOutput::line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The CR may come from an earlier call: "a\r" and then "\nb" give "a" and "\nb", while
        // "\r\r\n" gives "\r\n".
        if (carriage_return_) {
            carriage_return_ = false;
            if (c == '\n') {
                out += '\n';
                continue;
            }
            out += '\r';
        }
        if (c == '\r') {
            carriage_return_ = true;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace tabula::dos
