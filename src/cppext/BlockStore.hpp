// Inflated BGZF blocks kept for one reader, handed over without copying.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include <htslib/bgzf.h>

#include "HtslibInternals.hpp"

namespace cppext {

// htslib's own block cache copies a block in (64 kB) each time a query seeks
// to it, and out again when it is read from the file; queries close to one
// another seek to the same few blocks again and again. This store keeps
// blocks by their address and exchanges buffers with the BGZF instead: the
// BGZF's uncompressed_block changes hands, a block leaving it is kept here,
// and the BGZF gets a kept block or an empty buffer in its place.
//
// Every buffer is malloc'ed, so that bgzf_close frees whichever buffer the
// BGZF holds then; the store leaves the rest to the stores made after it.
// htslib allocates a BGZF's compressed_block behind its first
// uncompressed_block; the store points it at a buffer of its own before the
// first exchange, so that the BGZF's first allocation may change hands too.
// Hence the store must outlive every BGZF it has served, and serves only
// single-threaded, little-endian BGZF readers.
//
// bgzf_read, having read a block to its end, leaves the BGZF with no block
// loaded and the block still in its buffer; the store notes that block
// (note_read) so that it can be kept or sought into.
class BlockStore {
public:
    using Bgzf = htslib_internals::Bgzf;

    explicit BlockStore(std::size_t bytes) { resize(bytes); }
    // Its buffers go on to the stores made next.
    ~BlockStore();
    BlockStore(const BlockStore &) = delete;
    BlockStore &operator=(const BlockStore &) = delete;

    // Keeps at most `bytes` of blocks (none below one block's size).
    void resize(std::size_t bytes);
    bool keeps_any() const { return capacity_ > 0; }
    // The kept block at `address` (its bytes and length), or null.
    const uint8_t *kept(int64_t address, int &length) const;

    // Where fp stands before a read: what note_read compares with.
    struct Before {
        const void *buffer;
        int64_t address;
        int length;
        int64_t end;
    };
    static Before before_read(const Bgzf &fp);
    // After a read that began at `before`: notes the block read to its end.
    void note_read(const Bgzf &fp, const Before &before);
    // Whether fp has no block loaded because it read the noted block to its end.
    bool holds_block_read_to_end(const Bgzf &fp) const;

    // A seek into the block that fp has read to its end: loaded again in
    // place. False when fp holds no such block.
    bool seek_in_place(Bgzf &fp, int64_t address, int block_offset);
    // Puts the block kept at `address` into fp, at `block_offset`, and moves
    // the file to the block's end, as reading it would have; fp's own block
    // is kept in exchange. False, with fp unchanged, when no such block is
    // kept.
    bool load(Bgzf &fp, int64_t address, int block_offset);
    // Keeps fp's block and gives fp an empty buffer, before a seek or before
    // htslib reads the next block into it; fp then has no block loaded.
    void keep_current(Bgzf &fp);
    // Keeps a copy of fp's block, which fp goes on reading (a record that
    // runs on into a block not kept: htslib reads that one into fp's buffer).
    void keep_copy(const Bgzf &fp);
    // Room for `bytes` of one record that runs from one block into the next.
    uint8_t *joining_buffer(std::size_t bytes);
    // The reader has replaced its file handle: what the store knew of the
    // old one's buffer goes (the kept blocks, of the same file, stay).
    void serve_new_handle() { forget_read_to_end(); }

    // What a step over a block's records found from one offset in it: the
    // records from `entry` to `clean_end` each pass every check bam_read1
    // makes, lie on reference `tid` and end (bam_endpos) by `max_end`. A
    // block's bytes at an address stay the same while the store serves the
    // file, so a later walk of that reference whose region starts at or
    // after `max_end` may step over those records without reading them.
    // Queries near one another start at the same index offsets and step over
    // the same records before their regions.
    struct StepMemo {
        int64_t address = -1;
        int length = 0;
        int entry = 0;
        int clean_end = 0;
        int32_t tid = -1;
        int64_t max_end = 0;
    };
    // The memo of a step from `entry` in the block at `address`, or null.
    const StepMemo *step_memo(int64_t address, int entry) const;
    // Takes the place of the memo of the same block and entry, or of one
    // that shares its slot.
    void note_step(const StepMemo &memo);

private:
    struct Free {
        void operator()(void *buffer) const { std::free(buffer); }
    };
    using Buffer = std::unique_ptr<void, Free>;
    struct Block {
        int64_t address;
        int64_t end;  // the file offset of the next block
        int length;
        Buffer buffer;
    };

    bool adopt(Bgzf &fp);
    // The block fp's buffer holds whole, if any.
    bool held_block(const Bgzf &fp, int64_t &address, int &length, int64_t &end) const;
    void keep(Bgzf &fp, int64_t address, int length, int64_t end, Buffer replacement);
    // Adds a block, another making room first where the store is full.
    void add(Block block);
    Block take(std::size_t index);
    void spare(void *buffer);
    // A malloc'ed buffer of a block's size, one a store gone left if any.
    static void *new_buffer();
    Buffer empty_buffer();
    void forget_read_to_end() { read_to_end_ = Before{nullptr, -1, 0, -1}; }

    std::size_t capacity_ = 0;  // in blocks
    // Which block makes room is a matter of chance, as in htslib's cache: a
    // walk that comes round a file larger than the store still finds some
    // of its blocks (it would find none if the oldest always went).
    std::vector<Block> blocks_;
    std::unordered_map<int64_t, std::size_t> by_address_;  // index in blocks_
    uint64_t chance_ = 0x9E3779B97F4A7C15u;
    std::vector<Buffer> spare_;
    Buffer compressed_;  // every served BGZF's compressed_block
    Before read_to_end_{nullptr, -1, 0, -1};
    std::vector<uint8_t> joining_;
    // One slot a (block, entry) pair: a step looks up its memo on every call.
    static std::size_t step_memo_slot(int64_t address, int entry);
    std::array<StepMemo, 64> step_memos_{};
};

}  // namespace cppext
