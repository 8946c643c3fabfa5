// Bytes from the terminal turned into DOS key events. Pure functions: the
// terminal front end feeds them what it reads, the tests feed them tables.
#pragma once

#include "platform/machine/machine.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace front {

enum class KeyDecode {
    Key,       // a key: `key`, made of the first `length` bytes
    Partial,   // the bytes begin a sequence that is not complete yet
    Skip,      // the first `length` bytes are no key (an unknown sequence): drop them
};

struct DecodedKey {
    KeyDecode what = KeyDecode::Partial;
    std::size_t length = 0;
    pc::KeyEvent key{};
};

// Decodes the key at the start of `bytes`:
// * printable ASCII as typed; UTF-8 characters that code page 437 has, as
//   their code page 437 byte, except U+00C0-U+00FF (below);
// * CR as Enter, TAB as Tab, 7Fh and 08h as Backspace, the other control
//   bytes as Ctrl+letter (03h is Ctrl+C, an ordinary key);
// * ESC [ ... and ESC O ... (CSI and SS3) sequences of xterm, rxvt, the linux
//   console and tmux: arrows, Home, End, PgUp, PgDn, Ins, Del, F1-F12,
//   Shift+Tab, with the xterm modifier parameter (2 Shift, 3 Alt, 5 Ctrl, ...);
// * Alt+character in the three forms terminals send it: ESC followed by the
//   character; the 8-bit byte C0h-FFh (the character plus 80h); and the
//   UTF-8 character U+00C0-U+00FF of that byte (E9h or "é" is Alt+i). A
//   lead byte of UTF-8 alone is Partial until the delay passes, then meta.
// A lone ESC is Partial until `timed_out` says that the escape delay passed
// with nothing after it; then it is Esc. A sequence still incomplete after the
// delay is dropped (ESC [ and ESC O alone are Alt+[ and Alt+O then).
DecodedKey decode_key(std::string_view bytes, bool timed_out);

// Decodes every complete key at the start of `pending` and removes its bytes;
// an incomplete tail stays in `pending` for the next call.
std::vector<pc::KeyEvent> decode_keys(std::string& pending, bool timed_out);

// What a key does on the screen before the form: Up, Down, PgUp, PgDn, Home
// and End scroll the text while it does not fit (`scrolls`); Esc leaves; any
// other key goes on to the form.
enum class NoticeKey { Up, Down, PageUp, PageDown, Home, End, Leave, GoOn };
NoticeKey notice_key(const pc::KeyEvent& key, bool scrolls);
// The first line shown after the scroll key `key`, from the first line `top`,
// `page` lines a page, the last line of the text at the bottom of the screen
// once the first is `last_top`.
std::size_t scrolled_top(NoticeKey key, std::size_t top, std::size_t page, std::size_t last_top);

}  // namespace front
