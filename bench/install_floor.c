/* The least durable work of an Install, for the benchmarks to measure the
 * program against: one file of SIZE bytes (zeros) put into the root of the
 * FAT12/FAT16 drive of IMAGE (a bare partition, or a hard disk whose first
 * partition holds the drive). It reads the boot sector, FAT copy 1, the root
 * and every directory of the tree once (what a writer must know before it
 * may trust the allocation); writes the file's clusters (first fit), the FAT
 * sectors it touched in each copy and its entry; and makes that lasting with
 * one fdatasync. No check, no message: exit status 0 when it is done.
 *
 * With a second name it also writes the second file of an Install, a
 * configuration file of CFGSIZE bytes (at most a cluster) that names the
 * first, in the order that keeps every state a power loss can leave safe
 * (the order of the program's DOS): the file's data and FAT, a flush, its
 * entry; the second file's data and FAT, a flush, its entry, a flush. That
 * is the least an Install that must never leave the second file naming
 * clusters the first does not own can do.
 *
 *   install_floor IMAGE SIZE NAME.EXT [CFGNAME.EXT CFGSIZE]
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int fd;
static uint64_t base;   /* byte offset of the partition */
static uint32_t bps, spc, reserved, nfats, root_entries, fat_sectors, total, clusters, data_sector, root_sector;
static int fat12;
static uint8_t* fat;

static unsigned get16(const uint8_t* p) { return p[0] | p[1] << 8; }
static uint32_t get32(const uint8_t* p) { return get16(p) | (uint32_t)get16(p + 2) << 16; }

static int rd(uint64_t sector, uint64_t count, void* buf) {
    return pread(fd, buf, count * bps, (off_t)(base + sector * bps)) == (ssize_t)(count * bps);
}
static int wr(uint64_t sector, uint64_t count, const void* buf) {
    return pwrite(fd, buf, count * bps, (off_t)(base + sector * bps)) == (ssize_t)(count * bps);
}

static uint32_t fat_get(uint32_t c) {
    if (!fat12) return get16(fat + 2 * c);
    unsigned w = get16(fat + c + c / 2);
    return (c & 1) ? w >> 4 : w & 0xFFF;
}
static void fat_set(uint32_t c, uint32_t v) {
    if (!fat12) {
        fat[2 * c] = (uint8_t)v;
        fat[2 * c + 1] = (uint8_t)(v >> 8);
        return;
    }
    uint8_t* p = fat + c + c / 2;
    unsigned w = get16(p);
    w = (c & 1) ? (w & 0x000F) | (v & 0xFFF) << 4 : (w & 0xF000) | (v & 0xFFF);
    p[0] = (uint8_t)w;
    p[1] = (uint8_t)(w >> 8);
}
static int is_end(uint32_t n) { return fat12 ? n >= 0xFF8 : n >= 0xFFF8; }

/* NAME.EXT as the 11 characters of a directory entry. */
static void fcb_name(const char* path, char out[11]) {
    memset(out, ' ', 11);
    const char* dot = strchr(path, '.');
    memcpy(out, path, dot ? (size_t)(dot - path) : strlen(path));
    if (dot) memcpy(out + 8, dot + 1, strlen(dot + 1));
}

/* Writes the FAT sectors from lo to hi (inclusive) in each copy. */
static int write_fat(uint32_t lo, uint32_t hi) {
    for (uint32_t k = 0; k < nfats; ++k)
        if (!wr(reserved + k * fat_sectors + lo, hi - lo + 1, fat + (size_t)lo * bps)) return 0;
    return 1;
}

/* An entry in the first free slot of the root, written; 0 when the root is full. */
static int write_entry(uint8_t* root, uint32_t root_entries, uint32_t root_sector, const char name[11],
                       uint32_t first, uint64_t size) {
    uint32_t slot = 0;
    while (slot < root_entries && root[32 * slot] != 0 && root[32 * slot] != 0xE5) ++slot;
    if (slot == root_entries) return 0;
    uint8_t* e = root + 32 * slot;
    memset(e, 0, 32);
    memcpy(e, name, 11);
    e[11] = 0x20;
    e[26] = (uint8_t)first;
    e[27] = (uint8_t)(first >> 8);
    for (int b = 0; b < 4; ++b) e[28 + b] = (uint8_t)(size >> (8 * b));
    return wr(root_sector + slot * 32 / bps, 1, root + (size_t)(slot * 32 / bps) * bps);
}

static int valid_bpb(const uint8_t* b) {
    unsigned s = get16(b + 11);
    return (s == 512 || s == 1024 || s == 2048 || s == 4096) && b[13] && !(b[13] & (b[13] - 1)) && get16(b + 14) &&
           (b[16] == 1 || b[16] == 2);
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) return 2;
    int ordered = argc == 6;
    uint64_t size = strtoull(argv[2], NULL, 10);
    char name[11], cfg_name[11];
    fcb_name(argv[3], name);
    if (ordered) fcb_name(argv[4], cfg_name);
    uint64_t cfg_size = ordered ? strtoull(argv[5], NULL, 10) : 0;
    fd = open(argv[1], O_RDWR);
    if (fd < 0) return 1;

    uint8_t boot[4096];
    bps = 512;
    if (!rd(0, 1, boot)) return 1;
    if (!valid_bpb(boot)) {
        base = (uint64_t)get32(boot + 0x1BE + 8) * 512;
        if (!rd(0, 1, boot) || !valid_bpb(boot)) return 1;
    }
    bps = get16(boot + 11);
    spc = boot[13];
    reserved = get16(boot + 14);
    nfats = boot[16];
    root_entries = get16(boot + 17);
    total = get16(boot + 19) ? get16(boot + 19) : get32(boot + 32);
    fat_sectors = get16(boot + 22);
    root_sector = reserved + nfats * fat_sectors;
    data_sector = root_sector + (root_entries * 32 + bps - 1) / bps;
    clusters = (total - data_sector) / spc;
    fat12 = clusters < 4085;
    uint32_t cluster_bytes = bps * spc, root_secs = data_sector - root_sector;

    fat = malloc((size_t)fat_sectors * bps);
    uint8_t* root = malloc((size_t)root_secs * bps);
    uint8_t* cl = malloc(cluster_bytes);
    if (!fat || !root || !cl || !rd(reserved, fat_sectors, fat) || !rd(root_sector, root_secs, root)) return 1;

    /* Every directory once: a queue of first clusters, the root's first. */
    uint32_t* queue = malloc(sizeof(uint32_t) * (clusters + 2));
    size_t head = 0, tail = 0;
    for (uint32_t i = 0; i < root_entries; ++i) {
        const uint8_t* e = root + 32 * i;
        if (e[0] == 0) break;
        if (e[0] != 0xE5 && (e[11] & 0x10) && e[11] != 0x0F && get16(e + 26) >= 2) queue[tail++] = get16(e + 26);
    }
    while (head < tail) {
        uint32_t c = queue[head++];
        for (uint32_t steps = 0; c >= 2 && c <= clusters + 1 && steps <= clusters; ++steps) {
            if (!rd(data_sector + (uint64_t)(c - 2) * spc, spc, cl)) return 1;
            int ended = 0;
            for (uint32_t at = 0; at < cluster_bytes; at += 32) {
                const uint8_t* e = cl + at;
                if (e[0] == 0) {
                    ended = 1;
                    break;
                }
                if (e[0] != 0xE5 && e[0] != '.' && (e[11] & 0x10) && e[11] != 0x0F && get16(e + 26) >= 2 &&
                    tail < clusters + 2)
                    queue[tail++] = get16(e + 26);
            }
            uint32_t n = fat_get(c);
            if (ended || is_end(n)) break;
            c = n;
        }
    }

    /* First fit, chained in order. */
    uint32_t want = (uint32_t)((size + cluster_bytes - 1) / cluster_bytes), got = 0, first = 0, prev = 0;
    uint32_t lo_sector = fat_sectors, hi_sector = 0;
    uint32_t* chain = malloc(sizeof(uint32_t) * (want + 1));
    for (uint32_t c = 2; c <= clusters + 1 && got < want; ++c) {
        if (fat_get(c) != 0) continue;
        chain[got++] = c;
        if (prev) fat_set(prev, c);
        else first = c;
        prev = c;
    }
    if (got < want) return 1;
    if (prev) fat_set(prev, fat12 ? 0xFFF : 0xFFFF);
    for (uint32_t i = 0; i < got; ++i) {
        uint32_t off = fat12 ? chain[i] + chain[i] / 2 : chain[i] * 2;
        if (off / bps < lo_sector) lo_sector = off / bps;
        if ((off + 1) / bps > hi_sector) hi_sector = (off + 1) / bps;
    }

    /* The data, run by run of adjacent clusters. */
    uint8_t* zeros = calloc(1, (size_t)(want + 1) * cluster_bytes); /* the file's, or the second file's cluster */
    for (uint32_t i = 0; i < got;) {
        uint32_t j = i + 1;
        while (j < got && chain[j] == chain[j - 1] + 1) ++j;
        if (!wr(data_sector + (uint64_t)(chain[i] - 2) * spc, (uint64_t)(j - i) * spc, zeros)) return 1;
        i = j;
    }
    /* The FAT sectors touched, in each copy; then the entry, in the first
     * free slot of the root. */
    if (got && !write_fat(lo_sector, hi_sector)) return 1;
    if (ordered && fdatasync(fd) != 0) return 1;
    if (!write_entry(root, root_entries, root_sector, name, first, size)) return 1;
    if (ordered) {
        /* The second file: one cluster, the next free one. */
        uint32_t c = prev + 1;
        while (c <= clusters + 1 && fat_get(c) != 0) ++c;
        if (c > clusters + 1 || cfg_size > cluster_bytes) return 1;
        fat_set(c, fat12 ? 0xFFF : 0xFFFF);
        uint32_t off = fat12 ? c + c / 2 : c * 2;
        if (!wr(data_sector + (uint64_t)(c - 2) * spc, spc, zeros) || !write_fat(off / bps, (off + 1) / bps) ||
            fdatasync(fd) != 0 || !write_entry(root, root_entries, root_sector, cfg_name, c, cfg_size))
            return 1;
    }
    return fdatasync(fd) == 0 && close(fd) == 0 ? 0 : 1;
}
