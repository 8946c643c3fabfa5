// The keyboard queue, DOS direct console input and output, INT 16h.
#include "platform/machine/internal.h"

namespace pc {

void Machine::push_key(KeyEvent k) {
    std::lock_guard<std::mutex> hold(key_lock);
    keys.push_back(k);
}

void Machine::push_keys(const std::vector<KeyEvent>& ks) {
    for (const KeyEvent& k : ks) push_key(k);
}

void Machine::push_key_async(KeyEvent k) {
    push_key(k);
    key_arrived.notify_all();
}

bool Machine::key_waiting() {
    std::lock_guard<std::mutex> hold(key_lock);
    return !keys.empty();
}

namespace {

bool pop_key(Machine& m, KeyEvent& k) {
    std::lock_guard<std::mutex> hold(m.key_lock);
    if (m.keys.empty()) return false;
    k = m.keys.front();
    m.keys.pop_front();
    return true;
}

// Delivers the next byte of input into AL: a character, or 0 and then (at the
// next call) the scan code of an extended key.
bool next_byte(Machine& m, Regs& r) {
    if (m.pending_scan >= 0) {
        r.al = static_cast<std::uint8_t>(m.pending_scan);
        m.pending_scan = -1;
        return true;
    }
    KeyEvent k;
    if (!pop_key(m, k)) return false;
    m.empty_polls = 0;
    m.shift_flags = k.shift;
    r.al = k.ch;
    if (k.ch == 0) m.pending_scan = k.scan;
    return true;
}

}  // namespace

void dos_console(Regs& r) {
    Machine& m = machine();
    if (r.ah == 0x07) {
        while (!next_byte(m, r)) m.wait(Wait::KeyWait);
        return;
    }
    // Function 06h.
    if (r.dl != 0xFF) {
        m.console_out.push_back(r.dl);
        if (m.recording) {
            Record rec{Record::Console};
            rec.value = r.dl;
            m.records.push_back(rec);
        }
        if (r.dl == 7) m.bell();
        r.al = r.dl;
        return;
    }
    if (next_byte(m, r)) {
        r.zflag = 0;
        return;
    }
    ++m.empty_polls;
    m.wait(Wait::KeyPoll);
    if (next_byte(m, r)) {
        r.zflag = 0;
        return;
    }
    r.al = 0;
    r.zflag = 1;
}

void bios_keyboard(Regs& r) {
    Machine& m = machine();
    switch (r.ah) {
    case 0x00: {   // wait for a key: AH scan code, AL character
        KeyEvent k;
        while (!pop_key(m, k)) m.wait(Wait::KeyWait);
        m.shift_flags = k.shift;
        r.ah = k.scan;
        r.al = k.ch;
        break;
    }
    case 0x01: {   // key waiting? zero flag when none
        std::lock_guard<std::mutex> hold(m.key_lock);
        r.zflag = m.keys.empty() ? 1 : 0;
        if (!m.keys.empty()) {
            r.ah = m.keys.front().scan;
            r.al = m.keys.front().ch;
        }
        break;
    }
    case 0x02: r.al = m.shift_flags; break;
    default: break;
    }
}

}  // namespace pc
