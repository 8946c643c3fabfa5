// The proof protocol: see prove_protocol.h.
#include "host/checks/prove_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

namespace front {

namespace {

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}

std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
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

std::uint32_t new_tag() {
    std::random_device random;
    std::uint32_t tag = 0;
    while (tag == 0) tag = random();
    return tag;
}

// "ZFL2", the count, 0, the tag, then per fragment CX, DX, sectors, file, first.
Bytes list_bytes(std::uint32_t tag, const std::vector<ListEntry>& list) {
    Bytes b = {'Z', 'F', 'L', '2'};
    put16(b, static_cast<std::uint16_t>(list.size()));
    put16(b, 0);
    put32(b, tag);
    for (const ListEntry& e : list) {
        put16(b, e.cx);
        put16(b, e.dx);
        put16(b, e.sectors);
        put16(b, e.file);
        put32(b, e.first);
    }
    return b;
}

bool boot_floppy(const std::uint8_t* program, std::size_t size, const Bytes& list, Bytes& floppy,
                 std::string& error) {
    if (list.size() > kListSectors * 512) {
        error = "the maps hold more fragments than the proof program takes (" +
                std::to_string((kListSectors * 512 - kListHeader) / kListEntry) + ")";
        return false;
    }
    floppy.assign(kFloppyBytes, 0);
    std::copy(program, program + size, floppy.begin());
    std::copy(list.begin(), list.end(), floppy.begin() + kProgramSectors * 512);
    return true;
}

void mapwrite_pattern(std::uint32_t tag, int file, std::uint32_t index, std::uint8_t* out) {
    for (unsigned r = 0; r < 32; ++r) {
        std::uint8_t* p = out + 16 * r;
        p[0] = 'Z';
        p[1] = 'E';
        p[2] = 'M';
        p[3] = static_cast<std::uint8_t>('0' + file);
        for (int i = 0; i < 4; ++i) {
            p[4 + i] = static_cast<std::uint8_t>(index >> (8 * i));
            p[8 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
        }
        p[12] = static_cast<std::uint8_t>(r);
        p[13] = 0;
        p[14] = 0x0D;
        p[15] = 0x0A;
    }
}

bool mapwrite_sector(std::uint32_t tag, const std::uint8_t* s, int& image, std::uint32_t& index) {
    if (s[0] != 'Z' || s[1] != 'E' || s[2] != 'M' || s[3] < '1' || s[3] > '2' || get32(s + 8) != tag) return false;
    std::uint8_t want[512];
    mapwrite_pattern(tag, s[3] - '0', get32(s + 4), want);
    if (std::memcmp(want, s, 512) != 0) return false;
    image = s[3] - '0';
    index = get32(s + 4);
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
