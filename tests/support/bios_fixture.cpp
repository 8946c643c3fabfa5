#include "tests/support/bios_fixture.h"

#include "app/app.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fixture {

std::vector<ListEntry> fragment_list(const std::vector<std::uint8_t>& cfg) {
    sf_struct rec{};
    if (cfg.size() <= kHeaderSize || cfg.size() > sizeof rec) {
        ADD_FAILURE() << "ZEM.CFG of " << cfg.size() << " bytes holds no maps";
        return {};
    }
    // The record starts zeroed, so whatever a shorter file does not cover reads as 0.
    std::memcpy(&rec, cfg.data(), cfg.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&rec);
    std::vector<ListEntry> list;
    // Map 1 at the record's f1_map, map 2 straight after it.
    std::size_t at = offsetof(sf_struct, f1_map);
    for (int f = 1; f <= rec.num_of_files; ++f) {
        file_map map{};
        // Map 2 may start anywhere after map 1, so a full-sized copy could run past the record;
        // the copy stops at its end.
        std::memcpy(&map, bytes + at, std::min(sizeof map, sizeof rec - at));
        std::size_t size = offsetof(file_map, frag) + sizeof(fragment) * map.no_of_frags;
        // The count is checked before any fragment is read, and the map must end within the file's
        // real bytes.
        if (map.no_of_frags > kMaxFragments || at + size > cfg.size() || (f == 1 && size != rec.f1_mapsize)) {
            ADD_FAILURE() << "map " << f << " of ZEM.CFG does not fit the record";
            return {};
        }
        // Positions restart at 0 for each file: fragments of 17 and 9 sectors begin at 0 and 17.
        std::uint32_t index = 0;
        for (unsigned i = 0; i < map.no_of_frags; ++i) {
            const fragment& fr = map.frag[i];
            list.push_back({fr.Int13CX, fr.Int13DX, fr.no_of_sectors, static_cast<std::uint16_t>(f), index});
            index += fr.no_of_sectors;
        }
        at += size;
    }
    if (at != rec.file_size) ADD_FAILURE() << "the maps end at " << at << ", file_size says " << rec.file_size;
    return list;
}

std::vector<std::string> image_paths(const std::vector<std::uint8_t>& cfg) {
    sf_struct rec{};
    std::memcpy(&rec, cfg.data(), std::min(cfg.size(), sizeof rec));
    // The length is limited to the field, as a full one may have no terminating zero.
    auto path = [](const char* p) { return std::string(p, strnlen(p, sizeof rec.im_file1_path)); };
    std::vector<std::string> out = {path(rec.im_file1_path)};
    if (rec.num_of_files == 2) out.push_back(path(rec.im_file2_path));
    return out;
}

std::vector<std::uint8_t> mapwrite_sector(std::uint32_t tag, int file, std::uint32_t index) {
    // One record, then the other 31 from it with their numbers.
    std::uint8_t record[16] = {'Z', 'E', 'M', static_cast<std::uint8_t>('0' + file)};
    for (int i = 0; i < 4; ++i) {
        record[4 + i] = static_cast<std::uint8_t>(index >> (8 * i));
        record[8 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
    }
    record[14] = 0x0D;
    record[15] = 0x0A;
    std::vector<std::uint8_t> s(512);
    for (std::uint16_t r = 0; r < 32; ++r) {
        record[12] = static_cast<std::uint8_t>(r);
        record[13] = static_cast<std::uint8_t>(r >> 8);
        std::memcpy(s.data() + 16 * r, record, 16);
    }
    return s;
}

}  // namespace fixture
