// The far heap: blocks of at most 65535 bytes from a budget, with a count of
// live blocks and injectable failures.
#include "platform/machine/internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace pc {

namespace {
// Each block carries its size in front of it; 16 bytes keep the alignment.
constexpr std::size_t kHeader = 16;
constexpr int kProgramKb = 140;   // what the program itself takes of conventional memory

// The blocks handed out and not yet freed, so that the end of the program
// can give them all back, as DOS frees a program's memory when it exits.
std::unordered_set<void*>& live_blocks() {
    static std::unordered_set<void*> blocks;
    return blocks;
}

unsigned long& block_size(void* user) {
    return *reinterpret_cast<unsigned long*>(static_cast<char*>(user) - kHeader);
}

bool refuse(Machine& m, unsigned long nbytes) {
    ++m.heap_allocations;
    if (m.heap_logging) m.heap_log.push_back(nbytes);
    if (m.heap_fail_at != 0) {
        if (m.heap_allocations == m.heap_fail_at) return true;
        if (m.heap_fail_persistent && m.heap_allocations > m.heap_fail_at) return true;
    }
    return nbytes == 0 || nbytes > 0xFFFF || m.heap_used + nbytes > m.heap_budget;
}
}  // namespace

void Machine::set_memory_kb(int kb) {
    memory_kb = kb;
    heap_budget = kb > kProgramKb ? static_cast<unsigned long>(kb - kProgramKb) * 1024 : 0;
}

void release_far_heap() {
    std::unordered_set<void*> blocks;
    blocks.swap(live_blocks());
    for (void* p : blocks) farfree(p);
}

void Machine::fail_allocation(unsigned long nth, bool from_then_on) {
    heap_fail_at = nth == 0 ? 0 : heap_allocations + nth;
    heap_fail_persistent = from_then_on;
}

}  // namespace pc

namespace {
// A block of the far heap, zeroed when `zeroed` asks: calloc then clears
// only memory that was used before (pages fresh from the system are zero,
// and stay untouched until the program uses them).
void* far_block(unsigned long nbytes, bool zeroed) {
    pc::Machine& m = pc::machine();
    pc::ErrnoGuard keep;
    if (pc::refuse(m, nbytes)) return nullptr;
    char* raw = static_cast<char*>(zeroed ? std::calloc(1, nbytes + pc::kHeader) : std::malloc(nbytes + pc::kHeader));
    if (!raw) return nullptr;
    void* user = raw + pc::kHeader;
    pc::block_size(user) = nbytes;
    m.heap_used += nbytes;
    ++m.heap_live;
    pc::live_blocks().insert(user);
    return user;
}
}  // namespace

void* farmalloc(unsigned long nbytes) { return far_block(nbytes, false); }

void* farcalloc(unsigned long nunits, unsigned long unitsize) {
    unsigned long long total = static_cast<unsigned long long>(nunits) * unitsize;
    if (total > 0xFFFF) {
        pc::Machine& m = pc::machine();
        ++m.heap_allocations;
        if (m.heap_logging) m.heap_log.push_back(static_cast<unsigned long>(std::min<unsigned long long>(total, ~0ul)));
        return nullptr;
    }
    return far_block(static_cast<unsigned long>(total), true);
}

void* farrealloc(void* block, unsigned long nbytes) {
    if (!block) return farmalloc(nbytes);
    pc::Machine& m = pc::machine();
    unsigned long old = pc::block_size(block);
    if (nbytes == 0) {
        farfree(block);
        return nullptr;
    }
    if (nbytes <= old) {
        // Shrinking always succeeds; the rest goes back to the budget.
        char* raw = static_cast<char*>(std::realloc(static_cast<char*>(block) - pc::kHeader, nbytes + pc::kHeader));
        if (!raw) return nullptr;
        void* user = raw + pc::kHeader;
        m.heap_used -= old - nbytes;
        pc::block_size(user) = nbytes;
        pc::live_blocks().erase(block);
        pc::live_blocks().insert(user);
        return user;
    }
    void* grown = farmalloc(nbytes);
    if (!grown) return nullptr;
    std::memcpy(grown, block, old);
    farfree(block);
    return grown;
}

void farfree(void* block) {
    if (!block) return;
    pc::Machine& m = pc::machine();
    m.heap_used -= pc::block_size(block);
    --m.heap_live;
    pc::live_blocks().erase(block);
    std::free(static_cast<char*>(block) - pc::kHeader);
}
