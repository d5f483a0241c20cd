/* The floor for Rescuer.calculate_identity: the same SSW calls with the same
 * settings, made from C, one profile and one alignment per pair.
 *
 * usage: ssw_driver PAIRS_FILE REPETITIONS RESULTS_FILE
 *   PAIRS_FILE    one "query<TAB>target" per line
 *   RESULTS_FILE  written with one "identity(hex float) mismatches score" per pair
 * Prints "best_seconds S pairs N": the fastest of REPETITIONS passes over all pairs.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <ssw.h>

enum { ALPHABET_SIZE = 5, CODE_N = 4, MATCH = 2, MISMATCH = 5, GAP_OPEN = 8, GAP_EXTEND = 6 };
enum { FLAG_BEGIN_AND_CIGAR = 15, SCORE_FILTER = 0, DISTANCE_FILTER = 32767 };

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

static int8_t *encode(const char *text, int32_t length) {
    int8_t *codes = malloc((size_t)length);
    if (!codes) abort();
    for (int32_t i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)text[i];
        codes[i] = c < 128 ? base_codes[c] : CODE_N;
    }
    return codes;
}

typedef struct {
    double identity;
    int32_t mismatches;
    int32_t score;
} Result;

static Result align_pair(const char *query, int32_t query_length, const char *target, int32_t target_length) {
    Result out = {0.0, 0, 0};
    int32_t mask_length = target_length / 2 > 15 ? target_length / 2 : 15;
    int8_t *query_codes = encode(query, query_length);
    int8_t *target_codes = encode(target, target_length);
    s_profile *profile = ssw_init(query_codes, query_length, score_matrix, ALPHABET_SIZE, 2);
    s_align *a = ssw_align(profile, target_codes, target_length, GAP_OPEN, GAP_EXTEND, FLAG_BEGIN_AND_CIGAR,
                           SCORE_FILTER, DISTANCE_FILTER, mask_length);
    if (a->cigar && a->ref_begin1 >= 0 && a->read_begin1 >= 0) {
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
    free(target_codes);
    free(query_codes);
    return out;
}

typedef struct {
    char *query, *target;
    int32_t query_length, target_length;
} Pair;

static Pair *read_pairs(const char *path, size_t *count) {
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
        char *tab = strchr(line, '\t');
        if (!tab) continue;
        *tab = '\0';
        if (n == capacity) pairs = realloc(pairs, (capacity *= 2) * sizeof *pairs);
        pairs[n].query = strdup(line);
        pairs[n].target = strdup(tab + 1);
        pairs[n].query_length = (int32_t)strlen(pairs[n].query);
        pairs[n].target_length = (int32_t)strlen(pairs[n].target);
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

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s PAIRS_FILE REPETITIONS RESULTS_FILE\n", argv[0]);
        return 2;
    }
    init_scoring();
    size_t n;
    Pair *pairs = read_pairs(argv[1], &n);
    int repetitions = atoi(argv[2]);
    Result *results = malloc((n ? n : 1) * sizeof *results);
    double best = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        double start = now();
        for (size_t i = 0; i < n; ++i)
            results[i] = align_pair(pairs[i].query, pairs[i].query_length, pairs[i].target, pairs[i].target_length);
        double elapsed = now() - start;
        if (elapsed < best) best = elapsed;
    }
    FILE *out = fopen(argv[3], "w");
    if (!out) {
        perror(argv[3]);
        return 2;
    }
    for (size_t i = 0; i < n; ++i) fprintf(out, "%a %d %d\n", results[i].identity, results[i].mismatches, results[i].score);
    fclose(out);
    printf("best_seconds %.9f pairs %zu\n", best, n);
    return 0;
}
