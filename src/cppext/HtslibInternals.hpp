// The fields of htslib's objects that the region step (RegionStep.cpp) and the
// block store (BlockStore.cpp) read and write, and nothing else: every access
// to a BGZF handle, a region iterator or an htsFile beyond htslib's functions
// goes through this interface, so that a new htslib release is compared with
// one unit.
//
// htslib declares these structures in its headers but documents none of how
// its own reading code uses their fields. This unit was compared, field by
// field, with the reading code of the releases that kCheckedReleases names
// (hts_itr_next, sam_itr_next, sam_read1 for BAM, bam_read1 with
// bgzf_read_small, bgzf_read, bgzf_read_block, bgzf_seek, bgzf_tell,
// bgzf_set_cache_size, the block cache, bgzf_read_init and bgzf_close, and
// sam_hdr_read). Built on or running on any other release, the module steps
// with htslib's own sam_itr_next (RegionStep.hpp) and touches none of these.
//
// What the checked releases do differently with the fields used here:
// - 1.16: bgzf_read_block reads on after an error (errcode set).
//   1.21 and 1.24: it returns -1 at once while errcode is set, so a handle
//   that met an error reads nothing more; the reader opens its file again
//   after a read error on every release (BamReader), which needs no field.
// - 1.16: bam_read1 copies a record's 32 bytes of core out with bgzf_read.
//   1.21 and 1.24: it reads them in place when more than 32 bytes of the
//   block are loaded, without counting them in uncompressed_address (which
//   no reading code reads; the step counts the bytes it steps over).
// - 1.16 and 1.21: sam_hdr_read keeps no header in the htsFile for BAM.
//   1.24: it keeps one (bam_header), and sam_read1 then refuses a record whose
//   reference or mate reference lies outside it (read_record below).
// - 1.24: bgzf_read_init always allocates the cache structure, and the
//   block buffer with hts_malloc_p; neither changes a field written here.
// Alike in all three: bgzf_read_init allocates one buffer of two blocks (the
// uncompressed block first, the compressed one behind it), bgzf_close frees
// only uncompressed_block of the two, a block read to its end leaves
// block_length and block_offset 0 with block_address at the next block, and
// bgzf_seek leaves block_length 0 until the next read.
#pragma once

#include <cstddef>
#include <cstdint>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/sam.h>

namespace cppext::htslib_internals {

// The htslib releases compared with this unit, as HTS_VERSION counts them.
inline constexpr int kCheckedReleases[] = {101600, 102100, 102400};

// Whether the headers the module was built with, and the library it runs
// on, are of a checked release (patch releases, 1.16.1, change no field).
bool built_on_checked_release();
bool running_on_checked_release();

// A BGZF handle being read, seen as the block it has loaded.
class Bgzf {
public:
    explicit Bgzf(BGZF &fp) : fp_(fp) {}

    // Single-threaded, BGZF-compressed (not plain gzip), in this machine's
    // byte order: the only handles whose blocks change hands.
    bool exchanges_blocks() const { return fp_.mt == nullptr && fp_.is_compressed && !fp_.is_gzip && !fp_.is_be; }
    // Single-threaded, in this machine's byte order: records can be read in
    // place from the loaded block.
    bool reads_in_place() const { return fp_.mt == nullptr && !fp_.is_be; }
    bool single_threaded() const { return fp_.mt == nullptr; }
    // An error met on this handle (errcode).
    bool failed() const { return fp_.errcode != 0; }

    // The loaded block: its bytes, its length (0: none loaded), the offset
    // of the next byte to read, and its address in the file.
    const uint8_t *block() const { return static_cast<const uint8_t *>(fp_.uncompressed_block); }
    int length() const { return fp_.block_length; }
    int offset() const { return fp_.block_offset; }
    int64_t address() const { return fp_.block_address; }
    // The virtual offset of the next byte (bgzf_tell).
    uint64_t tell() const { return static_cast<uint64_t>(bgzf_tell(&fp_)); }
    // Where the file stands: the address of the block after the loaded one.
    int64_t file_position() const;
    bool seek_file(int64_t position);

    // Moves the read position on by `bytes` within the loaded block.
    void step(int bytes) {
        fp_.block_offset += bytes;
        fp_.uncompressed_address += bytes;
    }
    // Moves the read position within the loaded block to `block_offset`, as
    // bgzf_seek to `virtual_offset` would have.
    void seek_within_block(int block_offset, uint64_t virtual_offset) {
        fp_.block_offset = block_offset;
        fp_.seeked = static_cast<int64_t>(virtual_offset);
    }
    // Records a seek that the store answered, as bgzf_seek records one.
    void note_seek(uint64_t virtual_offset) { fp_.seeked = static_cast<int64_t>(virtual_offset); }

    // The buffer the handle reads blocks into, and frees when it closes.
    void *buffer() const { return fp_.uncompressed_block; }
    // Gives the handle `buffer` (malloc'ed, of BGZF_MAX_BLOCK_SIZE bytes) in
    // place of its own, which the caller then owns; returns that one.
    void *exchange_buffer(void *buffer);
    // The handle's buffer holds the block at `address` of `length` bytes,
    // read from `block_offset` on.
    void show_block(int64_t address, int length, int block_offset) {
        fp_.block_address = address;
        fp_.block_length = length;
        fp_.block_offset = block_offset;
    }
    // No block loaded; the next read starts the block at `next_address`.
    void unload(int64_t next_address) { show_block(next_address, 0, 0); }
    // The compressed data's buffer, which bgzf_close does not free: at first
    // the second half of the handle's first block buffer.
    bool compresses_into(const void *buffer) const { return fp_.compressed_block == buffer; }
    void compress_into(void *buffer) { fp_.compressed_block = buffer; }

    // htslib's block cache for this handle (bgzf_set_cache_size).
    void set_cache_size(int bytes) { bgzf_set_cache_size(&fp_, bytes); }

    // The next record at the read position, as htslib's own region step reads
    // it (sam_read1 for a BAM file): bam_read1, and on the releases whose
    // htsFile keeps the header, its refusal of a reference or mate reference
    // outside `kept_header` (-3, errno ERANGE). Results as bam_read1's.
    int read_record(bam1_t &record, const sam_hdr_t *kept_header);
    // Whether a record on `tid` with mate reference `mtid` passes that check.
    static bool references_in_header(int32_t tid, int32_t mtid, const sam_hdr_t *kept_header) {
        return kept_header == nullptr ||
               (tid >= -1 && tid < kept_header->n_targets && mtid >= -1 && mtid < kept_header->n_targets);
    }

private:
    BGZF &fp_;
};

// A region iterator of a BAM file, as hts_itr_next walks its chunks.
class RegionIterator {
public:
    explicit RegionIterator(hts_itr_t &itr) : itr_(itr) {}
    // A view that only reads.
    static const RegionIterator of(const hts_itr_t &itr) { return RegionIterator(const_cast<hts_itr_t &>(itr)); }

    // A plain region over the chunks of a BAM or CSI index (not a multi-region
    // iterator, nor one that reads the rest of the file).
    bool has_chunks() const { return !itr_.multi && !itr_.read_rest && itr_.off != nullptr; }
    bool finished() const { return itr_.finished != 0; }
    void finish() { itr_.finished = 1; }

    int tid() const { return itr_.tid; }
    hts_pos_t begin() const { return itr_.beg; }
    hts_pos_t end() const { return itr_.end; }

    // The chunks: [start, end) in virtual offsets; the current one is
    // chunk(), -1 before the first.
    int chunks() const { return itr_.n_off; }
    int chunk() const { return itr_.i; }
    uint64_t chunk_start(int i) const { return itr_.off[i].u; }
    uint64_t chunk_end(int i) const { return itr_.off[i].v; }
    void enter_next_chunk() { ++itr_.i; }
    // The virtual offset the walk has read to (0 before the first read).
    uint64_t read_to() const { return itr_.curr_off; }
    void set_read_to(uint64_t offset) { itr_.curr_off = offset; }
    // The read handed out, as hts_itr_next records it.
    void stand_on(int tid, hts_pos_t begin, hts_pos_t end) {
        itr_.curr_tid = tid;
        itr_.curr_beg = begin;
        itr_.curr_end = end;
    }

private:
    hts_itr_t &itr_;
};

// The BGZF handle of a file read through BGZF (BAM, or bgzipped SAM), or null.
BGZF *bgzf_handle(htsFile &file);
// The same for a BAM file only.
BGZF *bam_handle(htsFile &file);
// The header that `file` keeps and checks each record against, or null on
// the releases that keep none for BAM.
const sam_hdr_t *kept_header(const htsFile &file);

}  // namespace cppext::htslib_internals
