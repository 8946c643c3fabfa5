// Terminal input bytes to DOS key events. The scan codes come from the key
// names of the key script (pc::key_from_name), so that a key typed in the
// terminal and the same key named in a script reach the program alike.
#include "host/term_keys.h"

#include <algorithm>
#include <cstdint>

namespace front {

namespace {

using pc::KeyEvent;

constexpr std::size_t kMaxSequence = 32;   // longer "sequences" are garbage

KeyEvent named(const std::string& name) {
    KeyEvent k;
    pc::key_from_name(name, k);
    return k;
}

// The key `base` ("Up", "F1", "Shift+Tab", ...) held with the modifiers. The
// BIOS gives Alt before Ctrl before Shift their own codes (Ctrl+Home 77h,
// Shift+F1 54h, Alt+F1 68h); a combination the BIOS has no code for is the
// plain key with the shift flags set.
KeyEvent modified(const std::string& base, bool shift, bool alt, bool ctrl) {
    const char* prefix = alt ? "Alt+" : ctrl ? "Ctrl+" : shift ? "Shift+" : "";
    KeyEvent k;
    if (!*prefix || !pc::key_from_name(prefix + base, k)) k = named(base);
    if (shift) k.shift |= pc::kShiftLeft;
    if (alt) k.shift |= pc::kAlt;
    if (ctrl) k.shift |= pc::kCtrl;
    return k;
}

// xterm's modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl, 8 Meta).
KeyEvent with_parameter(const std::string& base, int param) {
    int bits = param > 1 ? param - 1 : 0;
    return modified(base, bits & 1, bits & 10, bits & 4);
}

DecodedKey key(std::size_t length, KeyEvent k) { return {KeyDecode::Key, length, k}; }
DecodedKey skip(std::size_t length) { return {KeyDecode::Skip, length, {}}; }
DecodedKey partial() { return {KeyDecode::Partial, 0, {}}; }

// The code page 437 byte of a Unicode character above 7Fh, 0 if it has none.
std::uint8_t cp437_of(char32_t cp) {
    for (int b = 0x80; b <= 0xFF; ++b)
        if (pc::cp437_to_unicode(static_cast<std::uint8_t>(b)) == cp) return static_cast<std::uint8_t>(b);
    return 0;
}

// Control bytes other than ESC.
KeyEvent control_key(std::uint8_t c) {
    switch (c) {
    case 0x0D: return named("Enter");
    case 0x09: return named("Tab");
    case 0x08:
    case 0x7F: return named("Backspace");
    case 0x00: return {0, 0x03, pc::kCtrl};      // Ctrl+@ (Ctrl+2): 0 then 03h
    case 0x1C: return {0x1C, 0x2B, pc::kCtrl};   // Ctrl+Backslash
    case 0x1D: return {0x1D, 0x1B, pc::kCtrl};   // Ctrl+]
    case 0x1E: return {0x1E, 0x07, pc::kCtrl};   // Ctrl+^ (Ctrl+6)
    case 0x1F: return {0x1F, 0x0C, pc::kCtrl};   // Ctrl+_ (Ctrl+-)
    default: return named(std::string("Ctrl+") + static_cast<char>('a' + c - 1));
    }
}

// Alt with a printable character, as ESC then the character arrives.
KeyEvent alt_char(std::uint8_t c) {
    if (c >= 'a' && c <= 'z') return named(std::string("Alt+") + static_cast<char>(c));
    if (c >= 'A' && c <= 'Z') {
        KeyEvent k = named(std::string("Alt+") + static_cast<char>(c - 'A' + 'a'));
        k.shift |= pc::kShiftLeft;
        return k;
    }
    if (c >= '0' && c <= '9') return named(std::string("Alt+") + static_cast<char>(c));
    if (c == '-') return {0, 0x82, pc::kAlt};
    if (c == '=') return {0, 0x83, pc::kAlt};
    if (c == ' ') return {0x20, 0x39, pc::kAlt};
    return {0, pc::key_for_char(c).scan, pc::kAlt};
}

// Alt+character from a byte or character with the top bit added to the
// character: C0h-FFh stand for 40h-7Fh (E9h is Alt+i), as terminals that do
// not prefix Alt with ESC send it: the 8-bit byte, or in UTF-8 the
// character U+00C0-U+00FF (xterm's default in a UTF-8 locale). The line
// editor takes only 20h-7Eh, so none of those characters is lost.
KeyEvent meta_char(std::uint8_t c) {
    if (c == 0x7F) return {0, 0x0E, pc::kAlt};   // Alt+Backspace
    return alt_char(c);
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A byte of 80h or above: a UTF-8 character, or an 8-bit meta byte. A lead
// byte followed at once by a continuation byte begins a UTF-8 character;
// one followed by anything else, or by nothing after the escape delay, is
// the meta byte alone.
DecodedKey decode_high(std::string_view s, bool timed_out) {
    auto lead = static_cast<unsigned char>(s[0]);
    if (lead < 0xC0) return skip(1);   // a stray continuation byte, or a C1 control
    DecodedKey meta = key(1, meta_char(static_cast<std::uint8_t>(lead - 0x80)));
    if (lead < 0xC2 || lead > 0xF4) return meta;   // never the lead of a character
    if (s.size() < 2) return timed_out ? meta : partial();
    if (!continuation(s[1])) return meta;
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t cp = lead & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= s.size()) return timed_out ? skip(i) : partial();
        if (!continuation(s[i])) return skip(i);
        cp = cp << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    if (cp >= 0xC0 && cp <= 0xFF) return key(need, meta_char(static_cast<std::uint8_t>(cp - 0x80)));
    std::uint8_t b = cp437_of(cp);
    if (!b) return skip(need);
    return key(need, {b, 0, 0});
}

// The key of a CSI sequence ending in `~` (or rxvt's `$` Shift, `^` Ctrl,
// `@` Ctrl+Shift): ESC [ 3 ~ is Del, ESC [ 15 ; 5 ~ is Ctrl+F5.
const char* tilde_key(int n) {
    switch (n) {
    case 1: case 7: return "Home";
    case 2: return "Ins";
    case 3: return "Del";
    case 4: case 8: return "End";
    case 5: return "PgUp";
    case 6: return "PgDn";
    case 11: return "F1";
    case 12: return "F2";
    case 13: return "F3";
    case 14: return "F4";
    case 15: return "F5";
    case 17: return "F6";
    case 18: return "F7";
    case 19: return "F8";
    case 20: return "F9";
    case 21: return "F10";
    case 23: return "F11";
    case 24: return "F12";
    default: return nullptr;
    }
}

// The key of a CSI or SS3 sequence ending in a letter.
const char* letter_key(char final) {
    switch (final) {
    case 'A': return "Up";
    case 'B': return "Down";
    case 'C': return "Right";
    case 'D': return "Left";
    case 'H': return "Home";
    case 'F': return "End";
    case 'P': return "F1";
    case 'Q': return "F2";
    case 'R': return "F3";
    case 'S': return "F4";
    default: return nullptr;
    }
}

// The numeric keypad in application mode (SS3 j ... y).
DecodedKey keypad_key(std::size_t length, char final) {
    static const char keys[] = "*+,-./0123456789";   // j ... y
    if (final == 'M') return key(length, named("Enter"));
    if (final == 'X') return key(length, pc::key_for_char('='));
    if (final >= 'j' && final <= 'y') return key(length, pc::key_for_char(static_cast<std::uint8_t>(keys[final - 'j'])));
    return skip(length);
}

// ESC [ or ESC O and what follows; `s` starts at the ESC.
DecodedKey decode_sequence(std::string_view s, bool timed_out) {
    bool ss3 = s[1] == 'O';
    // The linux console's F1-F5: ESC [ [ A ... ESC [ [ E.
    if (!ss3 && s.size() >= 3 && s[2] == '[') {
        if (s.size() < 4) return timed_out ? skip(3) : partial();
        if (s[3] >= 'A' && s[3] <= 'E') return key(4, named(std::string("F") + static_cast<char>('1' + s[3] - 'A')));
        return skip(4);
    }
    // Parameter bytes 30h-3Fh, intermediate bytes 20h-2Fh, then the final
    // byte 40h-7Eh.
    std::size_t i = 2;
    bool private_marker = false, intermediate = false;
    int params[4] = {0, 0, 0, 0};
    int count = 0;
    bool any_digit = false;
    for (;; ++i) {
        if (i >= s.size()) {
            if (!timed_out && i < kMaxSequence) return partial();
            if (i == 2) return key(2, alt_char(static_cast<std::uint8_t>(s[1])));   // Alt+[ or Alt+O
            return skip(i);
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (i >= kMaxSequence) return skip(i);
        if (c >= '0' && c <= '9') {
            if (count < 4 && params[count] < 10000) params[count] = params[count] * 10 + (c - '0');
            any_digit = true;
        } else if (c == ';' || c == ':') {
            if (count < 4) ++count;
        } else if (c >= 0x3C && c <= 0x3F) {
            private_marker = true;
        } else if (c >= 0x20 && c <= 0x2F) {
            intermediate = true;
        } else if (c >= 0x40 && c <= 0x7E) {
            break;
        } else {
            return skip(i);   // a control byte cuts the sequence off
        }
    }
    std::size_t length = i + 1;
    char final = s[i];
    int nparams = any_digit || count > 0 ? (count < 4 ? count + 1 : 4) : 0;
    if (private_marker || intermediate) return skip(length);
    // The modifier: the second parameter (ESC [ 1 ; 5 H); SS3 forms carry it
    // alone (ESC O 5 A).
    int mod = 1;
    if (nparams >= 2) mod = params[1];
    else if (ss3 && nparams == 1) mod = params[0];

    if (!ss3 && (final == '~' || final == '$' || final == '^' || final == '@')) {
        const char* base = tilde_key(params[0]);
        if (!base || nparams == 0) return skip(length);
        if (final == '$') return key(length, modified(base, true, false, false));
        if (final == '^') return key(length, modified(base, false, false, true));
        if (final == '@') return key(length, modified(base, true, false, true));
        return key(length, with_parameter(base, mod));
    }
    if (!ss3 && final == 'Z') {   // back tab: Shift+Tab
        int bits = mod > 1 ? mod - 1 : 0;
        return key(length, modified("Shift+Tab", false, bits & 10, bits & 4));
    }
    if (const char* base = letter_key(final)) return key(length, with_parameter(base, mod));
    // rxvt: ESC [ a ... d Shift+arrows, ESC O a ... d Ctrl+arrows.
    if (final >= 'a' && final <= 'd') {
        static const char* arrows[] = {"Up", "Down", "Right", "Left"};
        return key(length, modified(arrows[final - 'a'], !ss3, false, ss3));
    }
    if (ss3) return keypad_key(length, final);
    return skip(length);
}

}  // namespace

DecodedKey decode_key(std::string_view s, bool timed_out) {
    if (s.empty()) return partial();
    auto c = static_cast<unsigned char>(s[0]);
    if (c != 0x1B) {
        if (c >= 0x20 && c < 0x7F) return key(1, pc::key_for_char(c));
        if (c < 0x20 || c == 0x7F) return key(1, control_key(c));
        return decode_high(s, timed_out);
    }
    if (s.size() == 1) return timed_out ? key(1, named("Esc")) : partial();
    auto next = static_cast<unsigned char>(s[1]);
    if (next == '[' || next == 'O') return decode_sequence(s, timed_out);
    if (next > 0x20 && next < 0x7F) return key(2, alt_char(next));
    if (next == ' ') return key(2, alt_char(next));
    switch (next) {
    case 0x7F:
    case 0x08: return key(2, {0, 0x0E, pc::kAlt});   // Alt+Backspace
    case 0x0D: return key(2, {0, 0x1C, pc::kAlt});   // Alt+Enter
    case 0x09: return key(2, {0, 0xA5, pc::kAlt});   // Alt+Tab
    default: break;
    }
    if (next >= 0x01 && next <= 0x1A) {   // Ctrl+Alt+letter
        KeyEvent k = named(std::string("Alt+") + static_cast<char>('a' + next - 1));
        k.shift |= pc::kCtrl;
        return key(2, k);
    }
    // ESC ESC, or ESC before a byte it does not combine with: a key of its own.
    return key(1, named("Esc"));
}

std::vector<pc::KeyEvent> decode_keys(std::string& pending, bool timed_out) {
    std::vector<pc::KeyEvent> out;
    std::size_t pos = 0;
    while (pos < pending.size()) {
        DecodedKey d = decode_key(std::string_view(pending).substr(pos), timed_out);
        if (d.what == KeyDecode::Partial) break;
        if (d.what == KeyDecode::Key) out.push_back(d.key);
        pos += d.length;
    }
    pending.erase(0, pos);
    return out;
}

NoticeKey notice_key(const pc::KeyEvent& key, bool scrolls) {
    static const struct {
        KeyEvent key;
        NoticeKey does;
    } scroll_keys[] = {{named("Up"), NoticeKey::Up},       {named("Down"), NoticeKey::Down},
                       {named("PgUp"), NoticeKey::PageUp}, {named("PgDn"), NoticeKey::PageDown},
                       {named("Home"), NoticeKey::Home},   {named("End"), NoticeKey::End}};
    if (scrolls && key.ch == 0)
        for (const auto& s : scroll_keys)
            if (key.scan == s.key.scan) return s.does;
    return key.ch == named("Esc").ch ? NoticeKey::Leave : NoticeKey::GoOn;
}

std::size_t scrolled_top(NoticeKey key, std::size_t top, std::size_t page, std::size_t last_top) {
    switch (key) {
    case NoticeKey::Up: return top > 0 ? top - 1 : 0;
    case NoticeKey::Down: return std::min(top + 1, last_top);
    case NoticeKey::PageUp: return top > page ? top - page : 0;
    case NoticeKey::PageDown: return std::min(top + page, last_top);
    case NoticeKey::Home: return 0;
    case NoticeKey::End: return last_top;
    default: return top;
    }
}

}  // namespace front
