// A drive's parameters completed with its volume label and media byte.
#include "disk/disk.h"
#include "screen/screen.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

std::uint16_t readdisk_map_size_ = 1326;
int user_escape_readdisk_ = 0;

namespace {
char drive_string[2] = "A";
char search_pattern[7] = "A:\\*.*";

// A critical error recorded by the handler of Trap since the last report.
bool critical_error_recorded() { return Trapped_() && crit_error_low != 0xFF; }

// The label as DOS's directory search gives it (name, dot, extension) back
// to its 11 characters: ABCDEFGH.IJK becomes ABCDEFGHIJK. A base name of
// fewer than 8 characters before an extension had blanks that DOS dropped.
void label_from_found(const char* found, char* label) {
    char text[13];
    std::memcpy(text, found, 13);
    text[12] = 0;
    char* dot = std::strchr(text, '.');
    if (!dot) {
        std::memcpy(label, text, 12);
        return;
    }
    std::size_t base = static_cast<std::size_t>(dot - text);
    if (base > 8) base = 8;
    std::memset(label, 0, 12);
    std::memcpy(label, text, base);
    std::size_t n = base;
    if (dot[1]) {
        while (n < 8) label[n++] = ' ';
        for (const char* p = dot + 1; *p && n < 11; ++p) label[n++] = *p;
    }
}
}  // namespace

disk_info* Read_disk(char letter) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    drive_string[0] = letter;
    search_pattern[0] = letter;
    user_escape_readdisk_ = 0;

    int known = Validrive(letter - 'A' + 1);
    if (critical_error_recorded()) {
        // Sys_err consumes the record.
        if (Sys_err(drive_string) == 27) user_escape_readdisk_ = 1;
        crit_error_low = 0xFF;
        return nullptr;
    }
    if (!known) return nullptr;

    // The volume label: the entry with the label bit alone.
    unsigned char* dta = Getdta();
    if (Findfirst(search_pattern, 8) && dta) {
        label_from_found(reinterpret_cast<const char*>(dta + 0x1E), vdrive.vol_name);
        std::uint16_t time = static_cast<std::uint16_t>(dta[0x16] | dta[0x17] << 8);
        std::uint16_t date = static_cast<std::uint16_t>(dta[0x18] | dta[0x19] << 8);
        std::memcpy(vdrive.cre_date, Pdatetoa(date), sizeof vdrive.cre_date);
        std::memcpy(vdrive.cre_time, Ptimetoa(time), sizeof vdrive.cre_time);
    }
    if (critical_error_recorded()) {
        crit_error_low = 0xFF;
        return nullptr;
    }

    // The media descriptor: the first byte of the first FAT copy.
    unsigned char* buffer = static_cast<unsigned char*>(farmalloc(vdrive.sector_size));
    if (!buffer) {
        char text[80];
        std::snprintf(text, sizeof text, "Insufficient memory to read media descriptor from FAT for drive %c.", letter);
        Err_window(text);
        errno = 0x81;
        return nullptr;
    }
    long_sect_flag = vdrive.long_sect_flag;
    if (Get_sectors(vdrive.drive, 1, vdrive.fat_start, buffer) != 0) {
        errno = 11;
        Sys_err(drive_string);
        farfree(buffer);
        return nullptr;
    }
    vdrive.media_type = buffer[0];
    farfree(buffer);

    vdrive.map_factor = static_cast<std::uint16_t>(vdrive.tcc / readdisk_map_size_ +
                                                   (vdrive.tcc % readdisk_map_size_ ? 1 : 0));
    return &vdrive;
}
