// The key script parser (--keys, --keys-file) over arbitrary text: a script
// either gives keys or an error that says what was wrong; quoted text types
// its bytes as they stand; and two scripts that parse give, joined by a
// blank, their keys one after the other.
//
// Input: byte 0 where the text is cut in two (mod its length), then the text.
#pragma once

#include "fuzz/fuzz_common.h"

namespace script_fuzz {

using fuzzing::Bytes;

inline bool parse(const std::string& s, std::vector<pc::KeyEvent>& out, std::string& error) {
    out.clear();
    error.clear();
    bool ok = pc::parse_key_script(s, out, error);
    return ok;
}

inline std::string run_one(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return "";
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<pc::KeyEvent> all, a, b;
    std::string error;
    if (!parse(text, all, error)) {
        if (error.empty()) return "a refused script without a message";
        if (error.find('\n') != std::string::npos) return "a message of more than one line";
    } else if (all.size() > text.size()) {
        return "more keys than characters";
    }
    std::size_t cut = text.empty() ? 0 : data[0] % text.size();
    std::string left = text.substr(0, cut), right = text.substr(cut);
    if (parse(left, a, error) && parse(right, b, error)) {
        a.insert(a.end(), b.begin(), b.end());
        if (!parse(left + " " + right, all, error)) return "two scripts that parse do not parse joined: " + error;
        if (all != a) return "the joined script gives other keys";
    }
    // Quoted text types its bytes.
    std::string quoted;
    for (char c : text)
        if (c != '\'') quoted += c;
    if (!parse("'" + quoted + "'", all, error)) return "quoted text refused: " + error;
    if (all.size() != quoted.size()) return "quoted text gives " + std::to_string(all.size()) + " keys";
    for (std::size_t i = 0; i < quoted.size(); ++i)
        if (!(all[i] == pc::key_for_char(static_cast<std::uint8_t>(quoted[i])))) return "a quoted byte typed otherwise";
    return "";
}

inline std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (const char* s : {"\x05Space Alt+I Enter 'C:\\SAVE' Enter Esc", "\x02\"x y\" F1 Shift+Tab Ctrl+Home Up Down",
                          "\x00'unterminated", "\x03NoSuchKey Enter"}) {
        std::size_t n = 1 + std::strlen(s + 1);
        out.emplace_back(s, s + n);
    }
    return out;
}

}  // namespace script_fuzz
