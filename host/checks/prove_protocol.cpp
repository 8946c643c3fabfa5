// The proof protocol: see prove_protocol.h.
#include "host/checks/prove_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace front {

namespace {

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

std::vector<ListEntry> fragment_list(const Inspection& in) {
    std::vector<ListEntry> list;
    for (std::size_t i = 0; i < in.images.size(); ++i)
        for (std::size_t k = 0; k < in.images[i].fragments.size(); ++k) {
            const FragmentCheck& f = in.images[i].fragments[k];
            list.push_back({f.cx, f.dx, f.count, static_cast<std::uint16_t>(in.images[i].number), f.first, i, k});
        }
    return list;
}

// "ZFL1", the count, 0, then per fragment CX, DX, sectors, file, first.
Bytes list_bytes(const std::vector<ListEntry>& list) {
    Bytes b = {'Z', 'F', 'L', '1'};
    put16(b, static_cast<std::uint16_t>(list.size()));
    put16(b, 0);
    for (const ListEntry& e : list) {
        put16(b, e.cx);
        put16(b, e.dx);
        put16(b, e.sectors);
        put16(b, e.file);
        put16(b, static_cast<std::uint16_t>(e.first));
        put16(b, static_cast<std::uint16_t>(e.first >> 16));
    }
    return b;
}

bool boot_floppy(const std::uint8_t* program, std::size_t size, const Bytes& list, Bytes& floppy,
                 std::string& error) {
    if (list.size() > kListSectors * 512) {
        error = "the maps hold more fragments than the proof program takes (" +
                std::to_string((kListSectors * 512 - 8) / 12) + ")";
        return false;
    }
    floppy.assign(kFloppyBytes, 0);
    std::copy(program, program + size, floppy.begin());
    std::copy(list.begin(), list.end(), floppy.begin() + kProgramSectors * 512);
    return true;
}

bool mapwrite_sector(const std::uint8_t* s, int& image, std::uint32_t& index) {
    if (s[0] != 'Z' || s[1] != 'E' || s[2] != 'M' || s[3] < '1' || s[3] > '2') return false;
    std::uint32_t v = static_cast<std::uint32_t>(s[4]) | static_cast<std::uint32_t>(s[5]) << 8 |
                      static_cast<std::uint32_t>(s[6]) << 16 | static_cast<std::uint32_t>(s[7]) << 24;
    for (unsigned r = 0; r < 32; ++r) {
        const std::uint8_t* p = s + 16 * r;
        std::uint32_t a = 0, b = 0;
        for (int i = 0; i < 4; ++i) {
            a |= static_cast<std::uint32_t>(p[4 + i]) << (8 * i);
            b |= static_cast<std::uint32_t>(p[8 + i]) << (8 * i);
        }
        if (std::memcmp(p, s, 4) != 0 || a != v || b != ~v || p[12] != (r & 0xFF) || p[13] != 0 || p[14] != 0x0D ||
            p[15] != 0x0A)
            return false;
    }
    image = s[3] - '0';
    index = v;
    return true;
}

Report parse_report(const std::string& text) {
    Report r;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find("LIST ERROR") != std::string::npos) {
            r.list_error = true;
            continue;
        }
        // The report may share its stream with the emulator's own lines.
        std::size_t at = line.find_first_of("GDE");
        for (; at != std::string::npos; at = line.find_first_of("GDE", at + 1)) {
            const char* p = line.c_str() + at;
            unsigned c, h, s, n, f, t, e;
            if (std::sscanf(p, "GEOMETRY 81H ERROR %u", &e) == 1) {
                r.second_error = e;
                break;
            }
            if (std::sscanf(p, "GEOMETRY 81H %u %u %u %u", &c, &h, &s, &n) == 4) {
                r.have_second = true;
                r.second = {c, h, s};
                break;
            }
            if (std::sscanf(p, "GEOMETRY ERROR %u", &e) == 1) {
                r.geometry_error = e;
                break;
            }
            if (std::sscanf(p, "GEOMETRY %u %u %u %u", &c, &h, &s, &n) == 4) {
                r.have_geometry = true;
                r.reported = {c, h, s};
                r.hard_disks = n;
                break;
            }
            if (std::sscanf(p, "ERROR %u %u", &f, &e) == 2 && std::strncmp(p, "ERROR", 5) == 0) {
                r.failed.emplace_back(f, e);
                break;
            }
            if (std::sscanf(p, "DONE %u %u %u", &f, &t, &e) == 3) {
                r.finished = true;
                r.fragments = f;
                r.sectors = t;
                r.errors = e;
                break;
            }
        }
    }
    return r;
}

}  // namespace front
