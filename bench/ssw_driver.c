/* SSW from C with the module's scoring (match 2, mismatch 5, gap open 8,
 * extend 6, N scores as a mismatch): the floors and peers of the benchmarks.
 *
 * ssw_driver identity PAIRS_FILE REPETITIONS RESULTS_FILE [traced|untraced]
 *   One profile and one alignment per "query<TAB>target" line. traced (the
 *   default): both score profiles, begin and CIGAR, mismatches walked along the
 *   CIGAR. untraced: the profile size the module picks and begin positions only,
 *   all that an identity needs. RESULTS_FILE gets "identity(hex float)
 *   mismatches score" per pair; prints "best_seconds S pairs N".
 * ssw_driver rules PAIRS_FILE REPETITIONS
 *   The alignments of the rescue rules, one "screen|full<TAB>query<TAB>target"
 *   a line: a screen needs the identity only (begin positions, no CIGAR), a
 *   full alignment also the mismatches (CIGAR and the walk along it); both with
 *   the profile size the module picks. Prints "screen_seconds S screens N
 *   full_seconds S fulls N" (best of REPETITIONS passes each).
 * ssw_driver after-walks BAM NODES_FILE REPETITIONS
 *   The same alignments in the order the rules made them, a node at a time,
 *   each node's after a walk of its region (htslib's query, untimed), as a
 *   calculate_sr call must make them: NODES_FILE has a "node<TAB>chrom<TAB>
 *   begin(0-based)<TAB>end" line before each node's "screen|full<TAB>query<TAB>
 *   target" lines. Prints "seconds S alignments N nodes N": the alignments
 *   alone, best of REPETITIONS passes (a fresh file and index each).
 * ssw_driver parallel ssw|scalar threads|processes WORKERS UNITS PAIRS_FILE
 *   UNITS units of work split evenly over WORKERS threads or forked processes,
 *   started together; a ssw unit is a full alignment of the next pair, a scalar
 *   unit an integer loop of the same order of time. Prints "seconds S".
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <htslib/sam.h>
#include <ssw.h>

enum { ALPHABET_SIZE = 5, CODE_N = 4, MATCH = 2, MISMATCH = 5, GAP_OPEN = 8, GAP_EXTEND = 6 };
enum { FLAG_BEGIN_AND_CIGAR = 15, FLAG_BEGIN = 8, SCORE_FILTER = 0, DISTANCE_FILTER = 32767 };

static int8_t base_codes[128];
static int8_t score_matrix[ALPHABET_SIZE * ALPHABET_SIZE];

static void init_scoring(void) {
    memset(base_codes, CODE_N, sizeof base_codes);
    base_codes['A'] = base_codes['a'] = base_codes['U'] = base_codes['u'] = 0;
    base_codes['C'] = base_codes['c'] = 1;
    base_codes['G'] = base_codes['g'] = 2;
    base_codes['T'] = base_codes['t'] = 3;
    for (int i = 0; i < ALPHABET_SIZE; ++i)
        for (int j = 0; j < ALPHABET_SIZE; ++j)
            score_matrix[i * ALPHABET_SIZE + j] = (i == j && i < CODE_N) ? MATCH : -MISMATCH;
}

/* The module builds only the 8-bit profile when the query cannot reach its
 * overflow score (255 less the bias), and both otherwise. */
static int8_t module_profile_size(int32_t query_length) {
    return (int64_t)MATCH * query_length + MISMATCH < 255 ? 0 : 2;
}

static void encode(const char *text, int32_t length, int8_t *codes) {
    for (int32_t i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)text[i];
        codes[i] = c < 128 ? base_codes[c] : CODE_N;
    }
}

typedef struct {
    double identity;
    int32_t mismatches;
    int32_t score;
} Result;

typedef struct {
    int8_t profile_size;  /* -1: the module's choice */
    uint8_t flag;
    int walk_mismatches;
} Settings;

static const Settings TRACED = {2, FLAG_BEGIN_AND_CIGAR, 1};
static const Settings UNTRACED = {-1, FLAG_BEGIN, 0};
static const Settings FULL = {-1, FLAG_BEGIN_AND_CIGAR, 1};

/* Encodes the pair on the stack (rescue's sequences are short) or the heap. */
static Result align_pair(const char *query, int32_t query_length, const char *target, int32_t target_length,
                         Settings settings) {
    Result out = {0.0, 0, 0};
    int8_t query_stack[256], target_stack[256];
    int8_t *query_codes = query_length <= 256 ? query_stack : malloc((size_t)query_length);
    int8_t *target_codes = target_length <= 256 ? target_stack : malloc((size_t)target_length);
    if (!query_codes || !target_codes) abort();
    encode(query, query_length, query_codes);
    encode(target, target_length, target_codes);
    int32_t mask_length = target_length / 2 > 15 ? target_length / 2 : 15;
    int8_t size = settings.profile_size < 0 ? module_profile_size(query_length) : settings.profile_size;
    s_profile *profile = ssw_init(query_codes, query_length, score_matrix, ALPHABET_SIZE, size);
    s_align *a = ssw_align(profile, target_codes, target_length, GAP_OPEN, GAP_EXTEND, settings.flag, SCORE_FILTER,
                           DISTANCE_FILTER, mask_length);
    if (settings.walk_mismatches && a->cigar && a->ref_begin1 >= 0 && a->read_begin1 >= 0) {
        int32_t t = a->ref_begin1, q = a->read_begin1;
        for (int32_t k = 0; k < a->cigarLen; ++k) {
            uint32_t op = a->cigar[k] & 0xFu, len = a->cigar[k] >> 4;
            if (op == 0) {
                for (uint32_t i = 0; i < len && q < query_length && t < target_length; ++i, ++q, ++t)
                    out.mismatches += query_codes[q] != target_codes[t];
            } else if (op == 1) {
                out.mismatches += (int32_t)len;
                q += (int32_t)len;
            } else if (op == 2) {
                out.mismatches += (int32_t)len;
                t += (int32_t)len;
            }
        }
    }
    out.identity = ((double)a->read_end1 - a->read_begin1 + 1) / (double)query_length;
    out.score = a->score1;
    align_destroy(a);
    init_destroy(profile);
    if (target_codes != target_stack) free(target_codes);
    if (query_codes != query_stack) free(query_codes);
    return out;
}

typedef struct {
    char *query, *target;
    int32_t query_length, target_length;
    int full;  /* rules: a full alignment, not a screen */
} Pair;

/* "query<TAB>target" lines, or "kind<TAB>query<TAB>target" with `with_kind`. */
static Pair *read_pairs(const char *path, int with_kind, size_t *count) {
    FILE *in = fopen(path, "r");
    if (!in) {
        perror(path);
        exit(2);
    }
    size_t capacity = 1024, n = 0;
    Pair *pairs = malloc(capacity * sizeof *pairs);
    char *line = NULL;
    size_t line_capacity = 0;
    ssize_t got;
    while ((got = getline(&line, &line_capacity, in)) > 0) {
        if (line[got - 1] == '\n') line[--got] = '\0';
        char *query = line;
        int full = 0;
        if (with_kind) {
            char *tab = strchr(line, '\t');
            if (!tab) continue;
            *tab = '\0';
            full = strcmp(line, "full") == 0;
            query = tab + 1;
        }
        char *tab = strchr(query, '\t');
        if (!tab) continue;
        *tab = '\0';
        if (n == capacity) pairs = realloc(pairs, (capacity *= 2) * sizeof *pairs);
        pairs[n].query = strdup(query);
        pairs[n].target = strdup(tab + 1);
        pairs[n].query_length = (int32_t)strlen(pairs[n].query);
        pairs[n].target_length = (int32_t)strlen(pairs[n].target);
        pairs[n].full = full;
        ++n;
    }
    free(line);
    fclose(in);
    *count = n;
    return pairs;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static int identity_main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: ssw_driver identity PAIRS_FILE REPETITIONS RESULTS_FILE [traced|untraced]\n");
        return 2;
    }
    Settings settings = argc == 4 && strcmp(argv[3], "untraced") == 0 ? UNTRACED : TRACED;
    size_t n;
    Pair *pairs = read_pairs(argv[0], 0, &n);
    int repetitions = atoi(argv[1]);
    Result *results = malloc((n ? n : 1) * sizeof *results);
    double best = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        double start = now();
        for (size_t i = 0; i < n; ++i)
            results[i] = align_pair(pairs[i].query, pairs[i].query_length, pairs[i].target, pairs[i].target_length,
                                    settings);
        double elapsed = now() - start;
        if (elapsed < best) best = elapsed;
    }
    FILE *out = fopen(argv[2], "w");
    if (!out) {
        perror(argv[2]);
        return 2;
    }
    for (size_t i = 0; i < n; ++i) fprintf(out, "%a %d %d\n", results[i].identity, results[i].mismatches, results[i].score);
    fclose(out);
    printf("best_seconds %.9f pairs %zu\n", best, n);
    return 0;
}

static int rules_main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: ssw_driver rules PAIRS_FILE REPETITIONS\n");
        return 2;
    }
    size_t n;
    Pair *pairs = read_pairs(argv[0], 1, &n);
    int repetitions = atoi(argv[1]);
    double best[2] = {1e300, 1e300};
    size_t counts[2] = {0, 0};
    long checksum = 0;
    for (size_t i = 0; i < n; ++i) ++counts[pairs[i].full];
    for (int r = 0; r < repetitions; ++r) {
        for (int kind = 0; kind < 2; ++kind) {
            double start = now();
            for (size_t i = 0; i < n; ++i) {
                if (pairs[i].full != kind) continue;
                Result result = align_pair(pairs[i].query, pairs[i].query_length, pairs[i].target,
                                           pairs[i].target_length, kind ? FULL : UNTRACED);
                checksum += result.score + result.mismatches;
            }
            double elapsed = now() - start;
            if (elapsed < best[kind]) best[kind] = elapsed;
        }
    }
    printf("screen_seconds %.9f screens %zu full_seconds %.9f fulls %zu checksum %ld\n", counts[0] ? best[0] : 0.0,
           counts[0], counts[1] ? best[1] : 0.0, counts[1], checksum);
    return 0;
}

typedef struct {
    char *chrom;
    hts_pos_t begin, end;
    size_t first, count;  /* its pairs */
} NodeWalk;

static int after_walks_main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: ssw_driver after-walks BAM NODES_FILE REPETITIONS\n");
        return 2;
    }
    FILE *in = fopen(argv[1], "r");
    if (!in) {
        perror(argv[1]);
        return 2;
    }
    size_t node_capacity = 1024, pair_capacity = 1024, n_nodes = 0, n_pairs = 0;
    NodeWalk *nodes = malloc(node_capacity * sizeof *nodes);
    Pair *pairs = malloc(pair_capacity * sizeof *pairs);
    char *line = NULL;
    size_t line_capacity = 0;
    ssize_t got;
    while ((got = getline(&line, &line_capacity, in)) > 0) {
        if (line[got - 1] == '\n') line[--got] = '\0';
        char *fields[4] = {line, NULL, NULL, NULL};
        int n_fields = 1;
        for (char *c = line; *c && n_fields < 4; ++c)
            if (*c == '\t') {
                *c = '\0';
                fields[n_fields++] = c + 1;
            }
        if (strcmp(fields[0], "node") == 0 && n_fields == 4) {
            if (n_nodes == node_capacity) nodes = realloc(nodes, (node_capacity *= 2) * sizeof *nodes);
            nodes[n_nodes++] = (NodeWalk){strdup(fields[1]), atoll(fields[2]), atoll(fields[3]), n_pairs, 0};
        } else if (n_fields == 3 && n_nodes > 0) {
            if (n_pairs == pair_capacity) pairs = realloc(pairs, (pair_capacity *= 2) * sizeof *pairs);
            pairs[n_pairs] = (Pair){strdup(fields[1]), strdup(fields[2]), (int32_t)strlen(fields[1]),
                                    (int32_t)strlen(fields[2]), strcmp(fields[0], "full") == 0};
            ++n_pairs;
            ++nodes[n_nodes - 1].count;
        }
    }
    free(line);
    fclose(in);
    int repetitions = atoi(argv[2]);
    double best = 1e300;
    long checksum = 0;
    for (int r = 0; r < repetitions; ++r) {
        samFile *file = sam_open(argv[0], "r");
        sam_hdr_t *header = file ? sam_hdr_read(file) : NULL;
        hts_idx_t *index = header ? sam_index_load(file, argv[0]) : NULL;
        bam1_t *record = bam_init1();
        if (!index || !record) return 1;
        double aligning = 0;
        for (size_t i = 0; i < n_nodes; ++i) {
            hts_itr_t *itr = sam_itr_queryi(index, sam_hdr_name2tid(header, nodes[i].chrom), nodes[i].begin,
                                            nodes[i].end);
            if (!itr) return 1;
            while (sam_itr_next(file, itr, record) >= 0) checksum += record->core.pos;
            hts_itr_destroy(itr);
            double start = now();
            for (size_t k = nodes[i].first; k < nodes[i].first + nodes[i].count; ++k) {
                Result result = align_pair(pairs[k].query, pairs[k].query_length, pairs[k].target,
                                           pairs[k].target_length, pairs[k].full ? FULL : UNTRACED);
                checksum += result.score + result.mismatches;
            }
            aligning += now() - start;
        }
        if (aligning < best) best = aligning;
        bam_destroy1(record);
        hts_idx_destroy(index);
        sam_hdr_destroy(header);
        sam_close(file);
    }
    printf("seconds %.9f alignments %zu nodes %zu checksum %ld\n", n_pairs ? best : 0.0, n_pairs, n_nodes,
           checksum & 1);
    return 0;
}

/* ---- parallel loops ---- */

typedef struct {
    int ssw;
    const Pair *pairs;
    size_t pair_count;
    long first, last;  /* units */
    long checksum;
} Share;

static volatile long sink;

static void run_share(Share *share) {
    long checksum = 0;
    for (long u = share->first; u < share->last; ++u) {
        if (share->ssw) {
            const Pair *p = &share->pairs[(size_t)u % share->pair_count];
            checksum += align_pair(p->query, p->query_length, p->target, p->target_length, FULL).score;
        } else {
            uint64_t x = (uint64_t)u * 0x9E3779B97F4A7C15ull + 1;
            for (int i = 0; i < 4000; ++i) {  /* xorshift: registers only */
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
            }
            checksum += (long)(x & 0xFF);
        }
    }
    share->checksum = checksum;
}

static pthread_barrier_t start_barrier;

static void *thread_main(void *arg) {
    pthread_barrier_wait(&start_barrier);
    run_share(arg);
    return NULL;
}

static int parallel_main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: ssw_driver parallel ssw|scalar threads|processes WORKERS UNITS PAIRS_FILE\n");
        return 2;
    }
    int ssw = strcmp(argv[0], "ssw") == 0;
    int processes = strcmp(argv[1], "processes") == 0;
    int workers = atoi(argv[2]);
    long units = atol(argv[3]);
    size_t n;
    Pair *pairs = read_pairs(argv[4], 0, &n);
    if (workers < 1 || (ssw && n == 0)) return 2;
    Share *shares = calloc((size_t)workers, sizeof *shares);
    for (int w = 0; w < workers; ++w)
        shares[w] = (Share){ssw, pairs, n, units * w / workers, units * (w + 1) / workers, 0};
    double seconds;
    if (processes) {
        int go[2];
        if (pipe(go) != 0) return 1;
        pid_t *children = calloc((size_t)workers, sizeof *children);
        for (int w = 0; w < workers; ++w) {
            if ((children[w] = fork()) == 0) {
                char byte;
                close(go[1]);
                if (read(go[0], &byte, 1) != 1) _exit(1);
                run_share(&shares[w]);
                sink = shares[w].checksum;
                _exit(0);
            }
        }
        close(go[0]);
        double start = now();
        char bytes[1024] = {0};
        for (int left = workers; left > 0; left -= (int)sizeof bytes)
            if (write(go[1], bytes, left < (int)sizeof bytes ? (size_t)left : sizeof bytes) < 0) return 1;
        int failed = 0;
        for (int w = 0; w < workers; ++w) {
            int status;
            waitpid(children[w], &status, 0);
            failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
        seconds = now() - start;
        if (failed) return 1;
    } else {
        pthread_t *threads = calloc((size_t)workers, sizeof *threads);
        pthread_barrier_init(&start_barrier, NULL, (unsigned)workers + 1);
        for (int w = 0; w < workers; ++w) pthread_create(&threads[w], NULL, thread_main, &shares[w]);
        pthread_barrier_wait(&start_barrier);
        double start = now();
        for (int w = 0; w < workers; ++w) pthread_join(threads[w], NULL);
        seconds = now() - start;
        for (int w = 0; w < workers; ++w) sink += shares[w].checksum;
    }
    printf("seconds %.9f\n", seconds);
    return 0;
}

int main(int argc, char **argv) {
    init_scoring();
    if (argc >= 2 && strcmp(argv[1], "identity") == 0) return identity_main(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "rules") == 0) return rules_main(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "after-walks") == 0) return after_walks_main(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "parallel") == 0) return parallel_main(argc - 2, argv + 2);
    fprintf(stderr, "usage: ssw_driver identity|rules|after-walks|parallel ...\n");
    return 2;
}
