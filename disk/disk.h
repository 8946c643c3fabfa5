// The disk-structure library: drive parameters, absolute sector reading and
// critical errors, the FAT image, the directory tree and the file search.
//
// Routines report by their result: -1 cannot start, 0 nothing usable, 1 done
// (or a count, or a pointer that is null on failure). Failures are shown where
// they happen, through the error window (screen/screen.h).
#pragma once

#include "platform/platform.h"
#include "screen/screen.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// Critical errors (criterr)
//
// The record crit_error_low (declared in screen/screen.h, where Sys_err reads
// it) is defined here, with the handler that fills it.

// The INT 24h handler: a disk error (AH bit 7 clear) is recorded in
// crit_error_low from the low byte of DI and answered with AL = 0 (ignore);
// any other error goes on, registers untouched, to the handler installed
// before it.
void Crit_error_handler(Regs& r);
// Installs Crit_error_handler on INT 24h unless it is installed already.
void Trap();
// Puts the INT 24h vector of before Trap back, once.
void Untrap();
// 1 while Crit_error_handler is installed by Trap, else 0.
int Trapped_();

// ---------------------------------------------------------------------------
// Absolute reads (absread, getsects)

// Request packet of the large-partition form of INT 25h (CX = FFFFh), as DOS
// 3.31 and later take it.
#pragma pack(push, 1)
struct INT25PKT {
    std::uint32_t STSECTNO;     // first logical sector
    std::uint16_t NOOFSECTS;    // number of sectors
    std::uint16_t TRANADDR[2];  // transfer address: offset, then segment
};
#pragma pack(pop)
static_assert(sizeof(INT25PKT) == 10);

// 0: the classic form of INT 25h (16-bit sector numbers); 1: the packet form.
// Readers copy vdrive.long_sect_flag into it; Absread sets it to 1 when DOS
// answers a classic-form call with 0207h.
extern int long_sect_flag;

// One INT 25h read of `count` sectors from `sector` of `drive` (0 for A).
// 0, or the DOS error code (low byte of the error word).
int Absread(int drive, int count, std::uint32_t sector, void* buffer);

// Absread with the error messages: a drive that is not ready is read again
// after every key but Esc (Esc gives 2); CRC, sector-not-found and read-fault
// errors come back silently; general failure and the rest are shown. On any
// failure the first count x 512 bytes of the buffer are zero.
int Get_sectors(int drive, int count, std::uint32_t sector, void* buffer);

// ---------------------------------------------------------------------------
// Drive parameters (validriv, readdisk, logged, setdrive, getdta, findfirs,
// pdatetoa, ptimetoa)

#pragma pack(push, 1)
struct disk_info {
    std::uint16_t drive;           // DOS drive number, 0 for A
    std::uint16_t sector_size;     // bytes per sector
    std::uint16_t cluster_size;    // sectors per cluster
    std::uint16_t tcc;             // data clusters
    std::uint16_t fat_entries;     // tcc + 2: clusters 0 to tcc + 1
    std::uint16_t free_clusters;
    std::uint8_t media_type;       // first byte of the first FAT copy
    std::uint8_t alt_designator;   // unit number within the block driver
    std::uint16_t fat_start;       // first sector of FAT copy 1
    std::uint16_t no_fats;
    std::uint16_t fat_size;        // sectors per FAT copy
    std::uint16_t fus;             // first sector of cluster 2
    std::uint16_t dir_start;       // root directory sector as DOS gives it
    std::uint16_t root_entries;
    std::uint16_t root_sectors;
    std::uint16_t k;               // cluster n begins at sector k + n x cluster_size
    std::uint16_t long_sect_flag;  // 1: sector numbers beyond the classic form
    std::uint16_t fat_ok;          // the FAT copy accepted
    std::uint16_t map_factor;      // clusters per cell of a readdisk_map_size_ map
    char vol_name[12];
    char cre_date[14];
    char cre_time[8];
};
#pragma pack(pop)
static_assert(sizeof(disk_info) == 70);

extern disk_info vdrive;                    // the last drive examined
extern std::uint16_t readdisk_map_size_;    // map cells for map_factor (1326)
extern int user_escape_readdisk_;           // Esc answered a critical error in Read_disk

// Fills vdrive from DOS for drive `drive` (0 current, 1 for A): 1, or 0 with
// the record cleared when DOS does not know the drive.
int Validrive(int drive);
// The first sector of data cluster `cluster` (2 or more) of vdrive.
std::uint32_t Cluster_sector_(std::uint16_t cluster);
// Validrive, then the volume label and the media byte: &vdrive, or null.
disk_info* Read_disk(char letter);
int Logged_drive();                         // the current drive, 0 for A
int Set_drive(char letter);                 // selects it; the number of logical drives
unsigned char* Getdta();                    // the disk transfer area
int Findfirst(const char* path, int attrib);    // 1 found (described in the DTA), 0 not
char* Pdatetoa(std::uint16_t date);         // "Jan  5, 1988" (static buffer)
char* Ptimetoa(std::uint16_t time);         // " 1:07pm" (static buffer)

// ---------------------------------------------------------------------------
// The FAT image (readfat, fattable, chart)
//
// Two bits per cluster in fat_table (byte c / 4: bit c mod 4 the link bit L,
// bit c mod 4 + 4 the next bit H): free (neither), next (H: successor c + 1),
// jump (L: successor in fat_jump_), end (both). fat_jump_ holds the
// successors of the jump clusters in cluster order. fat_rank_, when it could
// be allocated, holds the number of jump clusters below every block of
// kRankBlock clusters, so that a jump cluster's place in fat_jump_ is found
// without counting from cluster 0.

constexpr unsigned kRankBlock = 256;

extern unsigned char* fat_table;
extern std::uint16_t* fat_jump_;
extern std::uint16_t* fat_rank_;
extern std::uint16_t stop;                  // jump clusters (entries of fat_jump_ in use)
extern std::uint16_t max_jumps_;            // capacity of fat_jump_: stop + 20
extern int twelve_bit;                      // 1 for a 12-bit FAT
extern std::uint16_t end_of_file_;          // 0xFFF or 0xFFFF
extern disk_info fatdisk;                   // vdrive as it was when the FAT was read

// Reads and checks the FAT copies of a drive until one is accepted: 1; 0 when
// none is (or no memory for the jump table); -1 when the drive cannot be
// examined or the compact table or the read buffer cannot be allocated.
int Read_fat(char letter);
// The successor of cluster c: 0 free, 0xFFFF end of chain, 0xFFF7 bad
// cluster, else the next cluster. 0xFFFF also for a cluster at or beyond
// fatdisk.fat_entries and when no FAT image is held.
std::uint16_t Fattable(std::uint16_t c);
// Jump clusters below c (below fat_entries for 0xFFFF).
std::uint16_t Fat_jump_count_(std::uint16_t c);
// Builds fat_rank_ for fat_table as it stands (released first): 1, or 0 when
// it cannot be allocated (the counts are then made by scanning).
int Make_fat_rank_();
void Free_fat_rank_();

// Bit i of a chart is bit i mod 8 of byte i / 8.
void Mark_chart(unsigned char* chart, std::uint16_t i, int value);
int Read_chart(const unsigned char* chart, std::uint16_t i);

// ---------------------------------------------------------------------------
// The directory tree (readsubs)

#pragma pack(push, 1)
struct subdir_entry {
    std::uint16_t parent;          // index in sub of the directory holding this one
    char name[13];                 // "DOS", "LONGNAME.EXT"; "C:\" for the root
    std::uint16_t first_cluster;   // 0 for the root
};

// A directory entry found by Findall.
struct f_entry {
    std::int16_t parent;           // index in sub of its directory
    char filename[11];             // name and extension as stored, no dot, no NUL
    std::uint8_t attributes;
    std::uint16_t date;
    std::uint16_t time;
    std::uint16_t first_cluster;
    std::uint32_t filesize;
};
#pragma pack(pop)
static_assert(sizeof(subdir_entry) == 17);
static_assert(sizeof(f_entry) == 24);

extern subdir_entry* sub;                   // record 0 the root; parents before children
extern std::uint16_t sub_count;
extern unsigned char* bof_chart;            // a caller's chart of first clusters, or null

// Reads the FAT and every directory of a drive into sub: -1 when the drive
// cannot be examined or the FAT image cannot be allocated, else 1 (sub_count
// 0 when the FAT is unusable or memory ran short).
int Read_subs(char letter);

// ---------------------------------------------------------------------------
// File search (findall, tofilmsk)

extern std::uint16_t findall_matches_;      // records found by the last Findall
extern unsigned char* entry_ptr;            // the 32-byte entry being examined
extern int attrib__;                        // attribute mask; 0xFF takes every slot
extern const char* fmask_;                  // 11-character name mask, '?' any

// The entries matching a path ("\DIR\NAME.EXT", with or without a drive
// prefix; a path without a backslash is taken in the current directory) on
// the drive of the tree in memory: a farmalloc'd table of findall_matches_
// records and a record of zeros, or null. The caller releases it (farfree).
f_entry* Findall(const char* path, int attrib);
// 1 when the entry at entry_ptr matches fmask_ and attrib__, else 0.
int Istype_();
// The 11-character mask of a name or pattern (static buffer); an empty name
// is returned as it came.
const char* To_file_mask(const char* name);
