// Key events by character and by name, and the key script.
#include "platform/machine/internal.h"

#include <cctype>
#include <cstring>

namespace pc {

namespace {

// US-layout scan codes of the printable characters 20h-7Eh (shifted or not).
std::uint8_t scan_of_char(std::uint8_t ch) {
    // The position in this table gives the scan code: row i holds both characters of the key with
    // code 02h + i, so '_' in row 10 gives 0Ch and '+' in row 11 gives 0Dh.
    static const char* rows[] = {
        "1!", "2@", "3#", "4$", "5%", "6^", "7&", "8*", "9(", "0)", "-_", "=+",
    };
    // strchr also finds the terminating zero of a string, so without this test a ch of 0 would
    // match the first row and come back as 02h.
    if (ch == 0) return 0;
    if (ch >= '0' && ch <= '9') return ch == '0' ? 0x0B : static_cast<std::uint8_t>(0x02 + (ch - '1'));
    for (int i = 0; i < 12; ++i)
        if (std::strchr(rows[i], ch)) return static_cast<std::uint8_t>(0x02 + i);
    // Index i stands for scan code 10h + i in both strings, which must stay aligned. The zeros
    // fill the codes between the letter rows that are no printable key: 'a' is at index 14 and
    // gives 1Eh, 'z' at index 28 gives 2Ch.
    static const char letters[] = "qwertyuiop[]\0\0asdfghjkl;'`\0\\zxcvbnm,./";
    static const char shifted[] = "QWERTYUIOP{}\0\0ASDFGHJKL:\"~\0|ZXCVBNM<>?";
    // The length comes from sizeof because the strings contain zeros, where strlen would stop; the
    // 1 taken off is the final terminator.
    for (int i = 0; i < static_cast<int>(sizeof letters) - 1; ++i)
        if (letters[i] && (letters[i] == ch || shifted[i] == ch)) return static_cast<std::uint8_t>(0x10 + i);
    switch (ch) {
    case ' ': return 0x39;
    case 0x0D: return 0x1C;
    case 0x1B: return 0x01;
    case 0x08: return 0x0E;
    case 0x09: return 0x0F;
    default: return 0;
    }
}

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// above 7Fh may have.
std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Named {
    const char* name;
    std::uint8_t ch, scan, shift;
};

// Names are compared whole and in lower case, so a new entry must be written in lower case.
// Combinations with Ctrl need entries of their own because their scan codes differ from the plain
// key: Home is 47h, Ctrl+Home 77h. F11 and F12 stand here because their codes do not follow on
// from F10 (44h).
constexpr Named kNamed[] = {
    {"enter", 0x0D, 0x1C, 0},  {"return", 0x0D, 0x1C, 0},   {"esc", 0x1B, 0x01, 0},
    {"escape", 0x1B, 0x01, 0}, {"tab", 0x09, 0x0F, 0},      {"backspace", 0x08, 0x0E, 0},
    {"bs", 0x08, 0x0E, 0},     {"space", 0x20, 0x39, 0},    {"shift+tab", 0, 0x0F, kShiftLeft},
    {"home", 0, 0x47, 0},      {"up", 0, 0x48, 0},          {"pgup", 0, 0x49, 0},
    {"pageup", 0, 0x49, 0},    {"left", 0, 0x4B, 0},        {"right", 0, 0x4D, 0},
    {"end", 0, 0x4F, 0},       {"down", 0, 0x50, 0},        {"pgdn", 0, 0x51, 0},
    {"pagedown", 0, 0x51, 0},  {"ins", 0, 0x52, 0},         {"insert", 0, 0x52, 0},
    {"del", 0, 0x53, 0},       {"delete", 0, 0x53, 0},      {"ctrl+home", 0, 0x77, kCtrl},
    {"ctrl+end", 0, 0x75, kCtrl}, {"ctrl+right", 0, 0x74, kCtrl}, {"ctrl+left", 0, 0x73, kCtrl},
    {"ctrl+pgup", 0, 0x84, kCtrl}, {"ctrl+pgdn", 0, 0x76, kCtrl}, {"f11", 0, 0x85, 0},
    {"f12", 0, 0x86, 0},
};

}  // namespace

KeyEvent key_for_char(std::uint8_t ch) {
    KeyEvent k;
    k.ch = ch;
    k.scan = scan_of_char(ch);
    // Only capital letters set the shift flag. '!' gets the scan code of the 1 key, 02h, with
    // shift 0.
    if (std::isupper(ch)) k.shift = kShiftLeft;
    return k;
}

// Tries the table, then the function keys, Alt and Ctrl combinations, and last a single character.
// When nothing matches, `out` is left as it was.
bool key_from_name(const std::string& name, KeyEvent& out) {
    std::string n = lower(name);
    for (const Named& k : kNamed) {
        if (n == k.name) {
            out = {k.ch, k.scan, k.shift};
            return true;
        }
    }
    // Function keys, alone and with Shift, Ctrl or Alt.
    struct Prefix {
        // `base` is the scan code of F1 under this prefix; the other nine follow it in order.
        // Shift+F3 is 54h + 3 - 1 = 56h.
        const char* text;
        std::uint8_t base, shift;
    };
    static const Prefix fkeys[] = {
        {"f", 0x3B, 0}, {"shift+f", 0x54, kShiftLeft}, {"ctrl+f", 0x5E, kCtrl}, {"alt+f", 0x68, kAlt}};
    for (const Prefix& p : fkeys) {
        std::size_t len = std::strlen(p.text);
        // The name must be longer than the prefix, so a lone "f" is not taken for a function key
        // and reaches the single-character test below.
        if (n.size() > len && n.compare(0, len, p.text) == 0) {
            std::string digits = n.substr(len);
            // F1 to F10: one or two digits (a longer number is no key, and too
            // long for an int).
            if (digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
            int f = std::stoi(digits);
            // Numbers outside the range, such as F0 or F13, fall through to the later tests and
            // end as unknown names. A leading zero is accepted: F05 is F5.
            if (f >= 1 && f <= 10) {
                out = {0, static_cast<std::uint8_t>(p.base + f - 1), p.shift};
                return true;
            }
        }
    }
    if (n.size() == 5 && n.compare(0, 4, "alt+") == 0) {
        char c = n[4];
        if (c >= 'a' && c <= 'z') {
            out = {0, scan_of_char(static_cast<std::uint8_t>(c)), kAlt};
            return true;
        }
        if (c >= '0' && c <= '9') {   // Alt+1 ... Alt+9, Alt+0
            out = {0, static_cast<std::uint8_t>(c == '0' ? 0x81 : 0x78 + (c - '1')), kAlt};
            return true;
        }
    }
    if (n.size() == 6 && n.compare(0, 5, "ctrl+") == 0 && n[5] >= 'a' && n[5] <= 'z') {
        // Ctrl with a letter gives the control characters 1 to 26 and keeps the letter's scan
        // code: Ctrl+C is character 3, scan code 2Eh.
        out = {static_cast<std::uint8_t>(n[5] - 'a' + 1), scan_of_char(static_cast<std::uint8_t>(n[5])), kCtrl};
        return true;
    }
    // This test reads `name`, not the lowered copy, so "A" and "a" stay different keys.
    if (name.size() == 1 && name[0] > 0x20 && name[0] < 0x7F) {
        out = key_for_char(static_cast<std::uint8_t>(name[0]));
        return true;
    }
    return false;
}

namespace {

// What the usual slips in a key script meant: a key named with '-' for '+'
// (Alt-I, Ctrl-C, Shift-Tab), or text without its quotes.
std::string script_hint(const std::string& word) {
    KeyEvent ignored;
    std::string plus = word;
    for (char& c : plus)
        if (c == '-') c = '+';
    // An empty word equals its copy, so back() is never called on an empty string.
    if (plus != word && plus.back() != '+' && key_from_name(plus, ignored))
        return "; did you mean " + plus + "?";
    bool text = word.size() > 1;
    for (char c : word) text &= std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (text) return "; keys have names such as Enter, Esc, Up, Alt+I or F1, and text to type goes in quotes: '" +
                     word + "'";
    return "";
}

}  // namespace

// Keys are appended to `out`, and those parsed before an error stay there. An empty script is
// valid and adds nothing.
bool parse_key_script(const std::string& script, std::vector<KeyEvent>& out, std::string& error) {
    std::size_t i = 0;
    while (i < script.size()) {
        unsigned char c = static_cast<unsigned char>(script[i]);
        if (std::isspace(c)) {
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            // Text runs to the next quote of the same kind, with no escapes; the other kind may
            // appear inside it. No blank is needed after the closing quote, so 'dir'Enter gives
            // four keys.
            std::size_t end = script.find(static_cast<char>(c), i + 1);
            if (end == std::string::npos) {
                error = "unterminated quoted text in the key script";
                return false;
            }
            for (std::size_t j = i + 1; j < end; ++j) out.push_back(key_for_char(static_cast<std::uint8_t>(script[j])));
            i = end + 1;
            continue;
        }
        std::size_t end = i;
        while (end < script.size() && !std::isspace(static_cast<unsigned char>(script[end]))) ++end;
        std::string word = script.substr(i, end - i);
        KeyEvent k;
        if (!key_from_name(word, k)) {
            error = "unknown key in the key script: " + word + script_hint(word);
            return false;
        }
        out.push_back(k);
        i = end;
    }
    return true;
}

}  // namespace pc
