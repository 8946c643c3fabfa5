// One-byte key codes through DOS direct console input, with one key of
// push-back.
#include "system/system.h"

unsigned char unget_bufr_ = 0;

namespace {

constexpr int kKeys = 51;

// DOS delivers an extended key as 0 and then its scan code; the two lists
// translate the scan codes of the keys the library knows into one byte.
constexpr std::uint8_t kScanCodes[kKeys] = {
    0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44,   // F1-F10
    0x47, 0x48, 0x49, 0x4B, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53,   // Home Up PgUp Left Right End Down PgDn Ins Del
    0x77, 0x75, 0x74, 0x73,                                       // Ctrl+Home Ctrl+End Ctrl+Right Ctrl+Left
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24,   // Alt+A-J
    0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14,   // Alt+K-T
    0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,                           // Alt+U-Z
    0x0F,                                                         // Shift+Tab
};
constexpr std::uint8_t kKeyCodes[kKeys] = {
    0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB,
    0xC8, 0x1E, 0xCA, 0x1D, 0x1C, 0xC9, 0x1F, 0xCB, 0xCE, 0xCF,
    0xCC, 0xCD, 0xD0, 0xD1,
    0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5,
    0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5,
    0xF6,
};

constexpr bool all_differ() {
    for (int i = 0; i < kKeys; ++i)
        for (int j = i + 1; j < kKeys; ++j)
            if (kScanCodes[i] == kScanCodes[j]) return false;
    return true;
}
static_assert(all_differ(), "every scan code of the key list once");

// DOS function 06h with DL FFh: input without waiting; the zero flag says
// that nothing is waiting.
bool poll(int& ch) {
    Regs r{};
    r.ah = 0x06;
    r.dl = 0xFF;
    int86(0x21, r);
    ch = r.al;
    return !r.zflag;
}

int translate(int ch) {
    if (ch != 0) return ch;
    int scan = 0;
    poll(scan);   // the second byte of an extended key is there at once
    for (int i = kKeys - 1; i >= 0; --i)
        if (kScanCodes[i] == scan) return kKeyCodes[i];
    return 0;
}

bool take_unget(int& key) {
    if (!unget_bufr_) return false;
    key = unget_bufr_;
    unget_bufr_ = 0;
    return true;
}

}  // namespace

int Getkey() {
    int key;
    if (take_unget(key)) return key;
    int ch;
    while (!poll(ch)) {
    }
    return translate(ch);
}

int Iskey() {
    int key;
    if (take_unget(key)) return key;
    int ch;
    if (!poll(ch)) return 0;
    return translate(ch);
}

void Ungetkey(int key) { unget_bufr_ = static_cast<unsigned char>(key & 0xFF); }
