/*
 * Moves inflated blocks between a reader's BGZF handle and blocks_, which by_address_ indexes by
 * file address; take and add keep the two in step. load, keep_current and keep_copy first ask
 * held_block what fp's buffer holds whole. The two that swap buffers also call adopt before the
 * swap. read_to_end_ describes fp's present buffer, so each step that swaps that buffer or shows a
 * block in it again ends by forgetting the note.
 */
#include "BlockStore.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "process/SpareBlocks.hpp"

namespace cppext {

namespace {

constexpr std::size_t kSpareBuffers = 2;

}  // namespace

BlockStore::~BlockStore() {
    // release() hands the memory on; otherwise the unique_ptr would free it as well.
    for (Block &block : blocks_) SpareBlocks::give(block.buffer.release());
    for (Buffer &buffer : spare_) SpareBlocks::give(buffer.release());
    SpareBlocks::give(compressed_.release());
}

void BlockStore::resize(std::size_t bytes) {
    // Rounds down to whole blocks of 65536 bytes: 200000 bytes give 3, and 65535 give 0. Shrinking
    // takes from the back, where no other block has to move, and frees the buffers.
    capacity_ = bytes / BGZF_MAX_BLOCK_SIZE;
    while (blocks_.size() > capacity_) take(blocks_.size() - 1);
}

std::size_t BlockStore::step_memo_slot(int64_t address, int entry) {
    const uint64_t key = static_cast<uint64_t>(address) * 0x9E3779B97F4A7C15u ^ static_cast<uint64_t>(entry);
    // The top 6 of 64 bits give a slot from 0 to 63, so the shift must change with the size of
    // step_memos_.
    return static_cast<std::size_t>((key * 0xBF58476D1CE4E5B9u) >> 58);
}

const BlockStore::StepMemo *BlockStore::step_memo(int64_t address, int entry) const {
    const StepMemo &memo = step_memos_[step_memo_slot(address, entry)];
    // Different pairs can share a slot, so both parts of the key are compared.
    return memo.address == address && memo.entry == entry ? &memo : nullptr;
}

void BlockStore::note_step(const StepMemo &memo) { step_memos_[step_memo_slot(memo.address, memo.entry)] = memo; }

// The pointer holds only while the block stays in the store: a load, an eviction or a resize may
// take it away. On a miss, length is left as it was.
const uint8_t *BlockStore::kept(int64_t address, int &length) const {
    const auto found = by_address_.find(address);
    if (found == by_address_.end()) return nullptr;
    const Block &block = blocks_[found->second];
    length = block.length;
    return static_cast<const uint8_t *>(block.buffer.get());
}

BlockStore::Before BlockStore::before_read(const Bgzf &fp) {
    return Before{fp.buffer(), fp.address(), fp.length(), fp.file_position()};
}

// Say a block at 1000 ends at 1400: once read out, fp shows address 1400 and length 0, and only
// `before` still has its address and length. Any other outcome leaves the older note, which
// holds_block_read_to_end checks against fp before use.
void BlockStore::note_read(const Bgzf &fp, const Before &before) {
    // No other block was read: the file is where it was, at the next block.
    if (before.length > 0 && fp.length() == 0 && fp.offset() == 0 && !fp.failed() && fp.buffer() == before.buffer &&
        fp.address() == before.end && fp.file_position() == before.end)
        read_to_end_ = before;
}

bool BlockStore::holds_block_read_to_end(const Bgzf &fp) const {
    return read_to_end_.buffer != nullptr && fp.buffer() == read_to_end_.buffer && fp.length() == 0 &&
           fp.offset() == 0 && !fp.failed() && fp.address() == read_to_end_.end &&
           fp.file_position() == read_to_end_.end;
}

// The outputs count only when this returns true; some may be set before it returns false.
bool BlockStore::held_block(const Bgzf &fp, int64_t &address, int &length, int64_t &end) const {
    // After an error the buffer may hold part of another block.
    if (fp.failed()) return false;
    if (fp.length() > 0 && fp.length() <= BGZF_MAX_BLOCK_SIZE) {
        address = fp.address();
        length = fp.length();
        end = fp.file_position();
        return end >= 0;
    }
    // Length 0 can still mean a whole block in the buffer, if fp has just read it out.
    if (!holds_block_read_to_end(fp)) return false;
    address = read_to_end_.address;
    length = read_to_end_.length;
    end = read_to_end_.end;
    return true;
}

// Repeated calls for one handle end at the pointer comparison. A failed allocation returns false
// with fp untouched.
bool BlockStore::adopt(Bgzf &fp) {
    if (compressed_ && fp.compresses_into(compressed_.get())) return true;
    if (!compressed_) compressed_.reset(new_buffer());
    if (!compressed_) return false;
    fp.compress_into(compressed_.get());
    return true;
}

void BlockStore::spare(void *buffer) {
    if (spare_.size() < kSpareBuffers)
        spare_.emplace_back(buffer);
    else
        SpareBlocks::give(buffer);
}

void *BlockStore::new_buffer() {
    if (void *buffer = SpareBlocks::take()) return buffer;
    return std::malloc(BGZF_MAX_BLOCK_SIZE);
}

// May be null when allocation fails, so callers test it before giving fp's buffer away.
BlockStore::Buffer BlockStore::empty_buffer() {
    if (!spare_.empty()) {
        Buffer buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }
    return Buffer(new_buffer());
}

// Fills the gap with the last block: taking index 1 of 4 moves block 3 to index 1. Iterators to
// the taken address and saved indexes of the last block are stale afterwards.
BlockStore::Block BlockStore::take(std::size_t index) {
    Block taken = std::move(blocks_[index]);
    by_address_.erase(taken.address);
    // For the last block itself this is skipped, or its erased address would go back into the map.
    if (index + 1 != blocks_.size()) {
        blocks_[index] = std::move(blocks_.back());
        by_address_[blocks_[index].address] = index;
    }
    blocks_.pop_back();
    return taken;
}

// Needs capacity_ above 0, or the modulo below would divide by zero, and an address not yet kept.
void BlockStore::add(Block block) {
    if (blocks_.size() >= capacity_) {
        // xorshift64: a block picked by chance makes room; its buffer is spare.
        chance_ ^= chance_ << 13;
        chance_ ^= chance_ >> 7;
        chance_ ^= chance_ << 17;
        spare(take(static_cast<std::size_t>(chance_ % blocks_.size())).buffer.release());
    }
    by_address_[block.address] = blocks_.size();
    blocks_.push_back(std::move(block));
}

// adopt must have succeeded first. The replacement passes to fp, and fp's former buffer becomes
// the stored block's.
void BlockStore::keep(Bgzf &fp, int64_t address, int length, int64_t end, Buffer replacement) {
    add(Block{address, end, length, Buffer(fp.exchange_buffer(replacement.release()))});
}

bool BlockStore::seek_in_place(Bgzf &fp, int64_t address, int block_offset) {
    if (!holds_block_read_to_end(fp) || read_to_end_.address != address || block_offset > read_to_end_.length)
        return false;
    // The file already stands at the block's end, so only the handle's fields change.
    fp.show_block(address, read_to_end_.length, block_offset);
    forget_read_to_end();
    return true;
}

bool BlockStore::load(Bgzf &fp, int64_t address, int block_offset) {
    const auto found = by_address_.find(address);
    if (found == by_address_.end() || !fp.single_threaded() || !adopt(fp)) return false;
    int64_t own_address = -1, own_end = -1;
    int own_length = 0;
    // Asked before the file moves, since held_block takes the block's end from the file position.
    const bool holds_own = held_block(fp, own_address, own_length, own_end);
    if (!fp.seek_file(blocks_[found->second].end)) return false;  // nothing changed hands
    // `found` is invalid from here on. Taking first also leaves a place free, so the keep below
    // evicts nothing.
    Block incoming = take(found->second);
    // An exchange: the store keeps as many blocks as before.
    if (holds_own && by_address_.count(own_address) == 0) {
        keep(fp, own_address, own_length, own_end, std::move(incoming.buffer));
    } else {
        // fp held no whole block, or one the store already has, so only its memory is of use.
        spare(fp.exchange_buffer(incoming.buffer.release()));
    }
    fp.show_block(address, incoming.length, block_offset);
    forget_read_to_end();
    return true;
}

void BlockStore::keep_current(Bgzf &fp) {
    int64_t address = -1, end = -1;
    int length = 0;
    if (!fp.single_threaded() || capacity_ == 0 || !held_block(fp, address, length, end) ||
        by_address_.count(address) != 0 || !adopt(fp))
        return;
    // Obtained before the exchange, so that a failed allocation leaves fp with its block.
    Buffer replacement = empty_buffer();
    if (!replacement) return;
    keep(fp, address, length, end, std::move(replacement));
    // No block loaded; the next read starts the next block at its start.
    fp.unload(end);
    forget_read_to_end();
}

// fp keeps its own buffer, so neither adopt nor forgetting the noted block is needed.
void BlockStore::keep_copy(const Bgzf &fp) {
    int64_t address = -1, end = -1;
    int length = 0;
    if (!fp.single_threaded() || capacity_ == 0 || !held_block(fp, address, length, end) ||
        by_address_.count(address) != 0)
        return;
    Buffer copy = empty_buffer();
    if (!copy) return;
    std::memcpy(copy.get(), fp.block(), static_cast<std::size_t>(length));
    add(Block{address, end, length, std::move(copy)});
}

// Grows but never shrinks: 100 bytes give 65536, 100000 give 100000. Growth may move the data, so
// an earlier pointer must not be used after a later call.
uint8_t *BlockStore::joining_buffer(std::size_t bytes) {
    // Never smaller than a block: htslib may read a block into it.
    if (joining_.size() < bytes || joining_.size() < BGZF_MAX_BLOCK_SIZE)
        joining_.resize(std::max<std::size_t>(bytes, BGZF_MAX_BLOCK_SIZE));
    return joining_.data();
}

}  // namespace cppext
