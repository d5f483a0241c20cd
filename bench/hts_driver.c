/* htslib from C: the reading terms of the benchmarks' limits, and htslib's own
 * region queries as a peer. libhts's inflation (libdeflate, or zlib when built
 * without it) is wrapped here to count the blocks it inflates.
 *
 * hts_driver costs BAM REPETITIONS
 *   Per block: read, inflate and check (bgzf_read_block over the file). Per
 *   record: decoded (sam_read1, its inflations included: decode_inflations)
 *   and stepped over in place (length and CIGAR read, as for a record that
 *   ends before a region; timed over the first blocks held inflated). Prints
 *   "blocks N block_seconds S records N decode_seconds S step_seconds S
 *   step_records N decode_inflations N": totals of the best passes.
 * hts_driver walk BAM REGIONS REPETITIONS
 *   REGIONS: "chrom start end [is_reverse min_mapq]" lines, 1-based; with the
 *   last two, the reads of the other strand or of a lower mapping quality are
 *   the ones the rules pass over. First "lookup_seconds S": the best pass of
 *   sam_itr_queryi over all regions. Then per region a line "stepped passed
 *   decoded terminal blocks region_blocks hts_inflations hts_records
 *   addresses": the records of the index's chunks that end before the region
 *   (stepped), that overlap it and are passed over (passed) or looked at
 *   (decoded), the record past its end that stops
 *   the walk (0 or 1), the distinct BGZF blocks those records lie in and those
 *   the overlapping ones lie in, what htslib's own query (sam_itr_next, no
 *   cache) inflates and returns, and the blocks' file addresses (comma
 *   separated).
 * hts_driver blocks BAM ADDRESSES REPETITIONS
 *   ADDRESSES: file offsets of BGZF blocks, one a line. Each block is reached
 *   (bgzf_seek, unless it follows the block before, which a walk reads on),
 *   read, inflated and checked (bgzf_read_block), then its whole
 *   records are stepped over while it is hot in the cache, as a walk does.
 *   Prints "blocks N inflate_seconds S step_seconds S step_records N": the
 *   best pass of each (the clock's own cost taken out of the steps).
 * hts_driver open BAM REPETITIONS
 *   Prints "open_seconds S open_index_seconds S": best of hts_open with the
 *   header read, and the same with sam_index_load, each closed after.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/sam.h>

static long inflations;

int libdeflate_deflate_decompress(void *decompressor, const void *in, size_t in_size, void *out, size_t out_size,
                                  size_t *actual) {
    static int (*real)(void *, const void *, size_t, void *, size_t, size_t *);
    if (!real) *(void **)&real = dlsym(RTLD_NEXT, "libdeflate_deflate_decompress");
    int result = real(decompressor, in, in_size, out, out_size, actual);
    if (!actual || *actual > 0) ++inflations; /* not the empty end-of-file block */
    return result;
}

int inflate(void *stream, int flush) {
    static int (*real)(void *, int);
    if (!real) *(void **)&real = dlsym(RTLD_NEXT, "inflate");
    ++inflations;
    return real(stream, flush);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static uint32_t load_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

/* Steps over the records that lie whole in the loaded block, reading what a
 * stepped record needs: its length, reference, position and CIGAR span. */
static long step_block(const uint8_t *data, int length, long *checksum) {
    int offset = 0;
    long n = 0;
    while (length - offset >= 36) {
        const uint8_t *record = data + offset;
        int32_t block_len = (int32_t)load_u32(record);
        if (block_len < 32 || block_len >= length - offset - 4) break;
        const uint8_t *core = record + 4;
        int32_t pos = (int32_t)load_u32(core + 4);
        uint32_t l_qname = core[8];
        uint32_t n_cigar = load_u32(core + 12) & 0xFFFFu;
        const uint8_t *cigar = core + 32 + l_qname;
        int64_t span = 0;
        for (uint32_t k = 0; k < n_cigar; ++k) {
            uint32_t element = load_u32(cigar + 4 * k);
            if (bam_cigar_type(bam_cigar_op(element)) & 2) span += bam_cigar_oplen(element);
        }
        *checksum += pos + span + (int32_t)load_u32(core);
        offset += 4 + block_len;
        ++n;
    }
    return n;
}

static int costs_main(const char *path, int repetitions) {
    double best_blocks = 1e300, best_records = 1e300, best_steps = 1e300, spent = 0;
    long blocks = 0, records = 0, stepped = 0, record_inflations = 0, checksum = 0;
    for (int r = 0; r < repetitions || spent < 0.3; ++r) {
        BGZF *fp = bgzf_open(path, "r");
        if (!fp) return 1;
        double began = now();
        long n = 0;
        while (bgzf_read_block(fp) == 0 && fp->block_length > 0) ++n;
        double seconds = now() - began;
        bgzf_close(fp);
        blocks = n;
        if (seconds < best_blocks) best_blocks = seconds;
        spent += seconds;

        samFile *in = hts_open(path, "r");
        if (!in) return 1;
        sam_hdr_t *header = sam_hdr_read(in);
        bam1_t *record = bam_init1();
        long before = inflations;
        began = now();
        n = 0;
        while (sam_read1(in, header, record) >= 0) ++n;
        seconds = now() - began;
        records = n;
        record_inflations = inflations - before;
        if (seconds < best_records) best_records = seconds;
        spent += seconds;
        bam_destroy1(record);
        sam_hdr_destroy(header);
        hts_close(in);
    }
    /* Stepping, timed apart from inflating: over copies of the first blocks, held inflated. */
    enum { STEP_BLOCKS = 256 };
    uint8_t *copies = malloc((size_t)STEP_BLOCKS * BGZF_MAX_BLOCK_SIZE);
    int lengths[STEP_BLOCKS], held = 0;
    BGZF *fp = bgzf_open(path, "r");
    if (!fp || !copies) return 1;
    while (held < STEP_BLOCKS && bgzf_read_block(fp) == 0 && fp->block_length > 0) {
        memcpy(copies + (size_t)held * BGZF_MAX_BLOCK_SIZE, fp->uncompressed_block, (size_t)fp->block_length);
        lengths[held++] = fp->block_length;
    }
    bgzf_close(fp);
    spent = 0;
    for (int r = 0; r < repetitions || spent < 0.2; ++r) {
        double began = now();
        long n = 0;
        for (int b = 0; b < held; ++b) n += step_block(copies + (size_t)b * BGZF_MAX_BLOCK_SIZE, lengths[b], &checksum);
        double seconds = now() - began;
        spent += seconds;
        stepped = n;
        if (seconds < best_steps) best_steps = seconds;
    }
    free(copies);
    printf("blocks %ld block_seconds %.9f records %ld decode_seconds %.9f step_seconds %.9f step_records %ld "
           "decode_inflations %ld checksum %ld\n",
           blocks, best_blocks, records, best_records, best_steps, stepped, record_inflations, checksum & 1);
    return 0;
}

typedef struct {
    int tid;
    hts_pos_t beg, end;
    int strand; /* 1 reverse, 0 forward, -1 either */
    int min_mapq;
} Target;

static int wanted(const Target *target, const bam1_t *record) {
    if (target->strand < 0) return 1;
    return bam_is_rev(record) == target->strand && record->core.qual >= target->min_mapq;
}

static Target *read_regions(const char *path, sam_hdr_t *header, size_t *count) {
    FILE *in = fopen(path, "r");
    if (!in) return NULL;
    size_t capacity = 1024, n = 0;
    Target *targets = malloc(capacity * sizeof *targets);
    char line[2048], chrom[1024];
    long start, end;
    int strand, min_mapq;
    while (fgets(line, sizeof line, in)) {
        int fields = sscanf(line, "%1023s %ld %ld %d %d", chrom, &start, &end, &strand, &min_mapq);
        if (fields < 3) break;
        if (fields < 5) strand = -1, min_mapq = 0;
        if (n == capacity) targets = realloc(targets, (capacity *= 2) * sizeof *targets);
        targets[n++] = (Target){sam_hdr_name2tid(header, chrom), start - 1, end, strand, min_mapq};
    }
    fclose(in);
    *count = n;
    return targets;
}

/* The walk of one region through its chunks, without htslib's iterator
 * step, noting every record and block. */
enum { MOST_BLOCKS = 65536 };

static int walk_region(BGZF *fp, const hts_itr_t *itr, bam1_t *record, const Target *target, int64_t *addresses,
                       int *block_count, FILE *out) {
    long stepped = 0, passed = 0, decoded = 0, terminal = 0;
    int blocks = 0, region_blocks = 0;
    int64_t last_region_block = -1;
    int stopped = 0;
    for (int c = 0; c < itr->n_off && !stopped; ++c) {
        if (bgzf_seek(fp, (int64_t)itr->off[c].u, SEEK_SET) < 0) return 1;
        for (;;) {
            if ((uint64_t)bgzf_tell(fp) >= itr->off[c].v) break;
            int64_t first_block = fp->block_length > 0 ? fp->block_address : (int64_t)(itr->off[c].u >> 16);
            if (bam_read1(fp, record) < 0) {
                stopped = 1;
                break;
            }
            /* the blocks from where the record began to where it ended */
            int64_t marks[2] = {first_block, fp->block_address};
            for (int m = 0; m < 2; ++m) {
                int seen = 0;
                for (int b = 0; b < blocks && !seen; ++b) seen = addresses[b] == marks[m];
                if (!seen && blocks < MOST_BLOCKS) addresses[blocks++] = marks[m];
            }
            if (record->core.tid != target->tid || record->core.pos >= target->end) {
                terminal = 1;
                stopped = 1;
                break;
            }
            if (bam_endpos(record) > target->beg) {
                if (wanted(target, record))
                    ++decoded;
                else
                    ++passed;
                /* records come in file order: a block seen again is the last one seen */
                for (int m = 0; m < 2; ++m) {
                    if (marks[m] != last_region_block) {
                        ++region_blocks;
                        last_region_block = marks[m];
                    }
                }
            } else {
                ++stepped;
            }
        }
    }
    fprintf(out, "%ld %ld %ld %ld %d %d", stepped, passed, decoded, terminal, blocks, region_blocks);
    *block_count = blocks;
    return 0;
}

static int walk_main(const char *path, const char *regions_path, int repetitions) {
    samFile *in = hts_open(path, "r");
    if (!in) return 1;
    sam_hdr_t *header = sam_hdr_read(in);
    hts_idx_t *index = sam_index_load(in, path);
    size_t n;
    Target *targets = header && index ? read_regions(regions_path, header, &n) : NULL;
    if (!targets) return 1;

    double best = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        double began = now();
        for (size_t i = 0; i < n; ++i) {
            hts_itr_t *itr = sam_itr_queryi(index, targets[i].tid, targets[i].beg, targets[i].end);
            if (!itr) return 1;
            hts_itr_destroy(itr);
        }
        double seconds = now() - began;
        if (seconds < best) best = seconds;
    }
    printf("lookup_seconds %.9f regions %zu\n", best, n);

    /* a file of its own for the walks: no cache, nothing loaded from the queries above */
    BGZF *fp = bgzf_open(path, "r");
    if (!fp) return 1;
    bam1_t *record = bam_init1();
    int64_t *addresses = malloc(MOST_BLOCKS * sizeof *addresses);
    for (size_t i = 0; i < n; ++i) {
        hts_itr_t *itr = sam_itr_queryi(index, targets[i].tid, targets[i].beg, targets[i].end);
        int blocks = 0;
        if (!itr) return 1;
        if (walk_region(fp, itr, record, &targets[i], addresses, &blocks, stdout)) return 1;
        hts_itr_destroy(itr);

        itr = sam_itr_queryi(index, targets[i].tid, targets[i].beg, targets[i].end);
        long before = inflations, returned = 0;
        while (sam_itr_next(in, itr, record) >= 0) ++returned;
        hts_itr_destroy(itr);
        printf(" %ld %ld ", inflations - before, returned);
        for (int b = 0; b < blocks; ++b) printf(b ? ",%lld" : "%lld", (long long)addresses[b]);
        printf("\n");
    }
    free(addresses);
    bam_destroy1(record);
    bgzf_close(fp);
    hts_idx_destroy(index);
    sam_hdr_destroy(header);
    hts_close(in);
    return 0;
}

static int blocks_main(const char *path, const char *addresses_path, int repetitions) {
    FILE *in = fopen(addresses_path, "r");
    if (!in) return 1;
    size_t capacity = 1024, n = 0;
    int64_t *addresses = malloc(capacity * sizeof *addresses);
    long long address;
    while (fscanf(in, "%lld", &address) == 1) {
        if (n == capacity) addresses = realloc(addresses, (capacity *= 2) * sizeof *addresses);
        addresses[n++] = (int64_t)address;
    }
    fclose(in);
    BGZF *fp = bgzf_open(path, "r");
    if (!fp) return 1;
    double clock_cost = 1e300;
    for (int i = 0; i < 1000; ++i) {
        double a = now(), b = now();
        if (b - a < clock_cost) clock_cost = b - a;
    }
    double best_inflate = 1e300, best_step = 1e300;
    long stepped = 0, checksum = 0;
    for (int r = 0; r < repetitions; ++r) {
        double inflating = 0, stepping = 0;
        long records = 0;
        for (size_t i = 0; i < n; ++i) {
            double a = now();
            /* A block that follows the one read is read on, as a walk reads it, without a seek. */
            int follows = i > 0 && htell(fp->fp) == addresses[i];
            if ((!follows && bgzf_seek(fp, addresses[i] << 16, SEEK_SET) < 0) || bgzf_read_block(fp) != 0) return 1;
            double b = now();
            records += step_block(fp->uncompressed_block, fp->block_length, &checksum);
            double c = now();
            inflating += b - a;
            stepping += c - b - clock_cost;
        }
        stepped = records;
        if (inflating < best_inflate) best_inflate = inflating;
        if (stepping < best_step) best_step = stepping;
    }
    bgzf_close(fp);
    free(addresses);
    printf("blocks %zu inflate_seconds %.9f step_seconds %.9f step_records %ld checksum %ld\n", n, best_inflate,
           best_step > 0 ? best_step : 0.0, stepped, checksum & 1);
    return 0;
}

static int open_main(const char *path, int repetitions) {
    double best[2] = {1e300, 1e300};
    for (int r = 0; r < repetitions; ++r) {
        for (int with_index = 0; with_index < 2; ++with_index) {
            double began = now();
            samFile *in = hts_open(path, "r");
            if (!in) return 1;
            sam_hdr_t *header = sam_hdr_read(in);
            if (!header) return 1;
            if (with_index) {
                hts_idx_t *index = sam_index_load(in, path);
                if (!index) return 1;
                hts_idx_destroy(index);
            }
            sam_hdr_destroy(header);
            hts_close(in);
            double seconds = now() - began;
            if (seconds < best[with_index]) best[with_index] = seconds;
        }
    }
    printf("open_seconds %.9f open_index_seconds %.9f\n", best[0], best[1]);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "costs") == 0) return costs_main(argv[2], atoi(argv[3]));
    if (argc == 5 && strcmp(argv[1], "walk") == 0) return walk_main(argv[2], argv[3], atoi(argv[4]));
    if (argc == 4 && strcmp(argv[1], "open") == 0) return open_main(argv[2], atoi(argv[3]));
    if (argc == 5 && strcmp(argv[1], "blocks") == 0) return blocks_main(argv[2], argv[3], atoi(argv[4]));
    fprintf(stderr, "usage: hts_driver costs|walk|blocks|open BAM ...\n");
    return 2;
}
