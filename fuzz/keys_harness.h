// The terminal's key decoder over arbitrary bytes: each decoding takes at
// least one byte and at most those given, an incomplete sequence waits only
// while the escape delay has not passed, everything is taken once it has,
// and the keys do not depend on how the terminal's reads cut the bytes (the
// same keys whether they arrive at once or in pieces, as long as the delay
// does not pass in between).
//
// Input: byte 0 the cut: the bytes arrive in pieces of 1 + (byte 0 mod 8)
// bytes (1 + ... rising), or at once when it is 0; then the bytes.
#pragma once

#include "fuzz/fuzz_common.h"
#include "host/term_keys.h"

namespace keys_fuzz {

using fuzzing::Bytes;

inline std::string describe(const std::vector<pc::KeyEvent>& keys) {
    std::string s;
    for (const pc::KeyEvent& k : keys)
        s += std::to_string(k.ch) + "/" + std::to_string(k.scan) + "/" + std::to_string(k.shift) + " ";
    return s;
}

inline std::string run_one(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return "";
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    for (bool timed_out : {false, true}) {
        front::DecodedKey d = front::decode_key(bytes, timed_out);
        if (d.what == front::KeyDecode::Partial) {
            if (bytes.empty()) continue;
            if (timed_out) return "still waiting after the escape delay";
            if (d.length != 0) return "a partial key that takes bytes";
        } else if (d.length < 1 || d.length > bytes.size()) {
            return "a key of " + std::to_string(d.length) + " bytes out of " + std::to_string(bytes.size());
        }
    }
    // At once: everything up to an incomplete tail, then the tail once the
    // delay passed.
    std::string pending = bytes;
    std::vector<pc::KeyEvent> whole = front::decode_keys(pending, false);
    if (pending.size() > 32) return "an incomplete tail of " + std::to_string(pending.size()) + " bytes";
    std::vector<pc::KeyEvent> rest = front::decode_keys(pending, true);
    if (!pending.empty()) return "bytes left after the escape delay";
    whole.insert(whole.end(), rest.begin(), rest.end());
    if (whole.size() > bytes.size()) return "more keys than bytes";
    // In pieces.
    if (data[0] != 0) {
        std::vector<pc::KeyEvent> pieces;
        std::string buf;
        std::size_t step = 1 + data[0] % 8;
        for (std::size_t at = 0; at < bytes.size(); at += step, step = 1 + (step * 5 + data[0]) % 8) {
            buf.append(bytes, at, step);
            auto got = front::decode_keys(buf, false);
            pieces.insert(pieces.end(), got.begin(), got.end());
        }
        auto got = front::decode_keys(buf, true);
        pieces.insert(pieces.end(), got.begin(), got.end());
        if (pieces != whole) return "in pieces: " + describe(pieces) + "; at once: " + describe(whole);
    }
    return "";
}

inline std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (const char* s : {"\x03" "ab\r\x1b[A\x1bOP\x1b[15;5~\x1bi\x1b", "\x01\x1b[1;3H\x1b[[A\xc3\xa9\xe2\x94\x82\x7f\t",
                          "\x05\x1b[Z\x1bOj\x1b[2$\x1b[200~x\x1b[11^\x1b\x1b\x1bO5A"}) {
        out.emplace_back(s, s + std::strlen(s));
    }
    return out;
}

}  // namespace keys_fuzz
