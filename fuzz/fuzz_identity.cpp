// Arbitrary byte strings (NUL and bytes >= 128 included) into the identity
// and rescue tests of one Rescuer, with settings taken from the input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "cppext/Options.hpp"
#include "cppext/Rescuer.hpp"
#include "cppext/Seqs.hpp"
#include "fuzz_support.hpp"

namespace {

std::unique_ptr<cppext::Rescuer> rescuer;

// Longer strings only slow the quadratic alignment without reaching new code.
constexpr std::size_t kMaxSequence = 1024;

void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The identity is a fraction of the query; it can only be checked when the
// query has no NUL (a NUL shortens the aligned part, not the denominator).
void check_identity_range(const std::string &query, const std::optional<double> &identity) {
    if (query.empty()) check(!identity, "an empty query gives no identity");
    if (!identity) return;
    check(std::isfinite(*identity), "identity is finite");
    check(*identity >= 0.0 && *identity <= 1.0, "identity is a fraction");
}

cppext::Seqs make_seqs(const std::string &seq1, const std::optional<std::string> &seq2) {
    return seq2 ? cppext::Seqs(seq1, *seq2) : cppext::Seqs(seq1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::silence_native_output();
    const std::string bam = fuzz_support::scratch_dir() + "/identity.bam";
    fuzz_support::write_indexed_bam(bam,
                                    "@HD\tVN:1.6\tSO:coordinate\n"
                                    "@SQ\tSN:chr1\tLN:1000\n"
                                    "r1\t0\tchr1\t100\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\n");
    rescuer = std::make_unique<cppext::Rescuer>(
        cppext::Options().file(bam).mapq(0).identity(0.8).mismatch(5).min_seq_align_len(10));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    rescuer->mismatch_ = input.ConsumeIntegralInRange<int32_t>(-1, 20);
    rescuer->min_seq_align_len_ = input.ConsumeIntegralInRange<int32_t>(-2, 40);
    rescuer->identity_ = input.ConsumeProbability<double>();
    const double threshold = input.ConsumeProbability<double>();
    const bool query_has_second = input.ConsumeBool();
    const bool target_has_second = input.ConsumeBool();

    const std::string query = input.ConsumeRandomLengthString(kMaxSequence);
    const std::string target = input.ConsumeRandomLengthString(kMaxSequence);
    std::optional<std::string> query_second;
    std::optional<std::string> target_second;
    if (query_has_second) query_second = input.ConsumeRandomLengthString(kMaxSequence);
    if (target_has_second) target_second = input.ConsumeRandomLengthString(kMaxSequence);

    const bool query_has_nul = query.find('\0') != std::string::npos;
    const std::optional<double> forward = rescuer->calculate_identity(query, target);
    if (!query_has_nul) check_identity_range(query, forward);
    if (forward) {
        check(rescuer->alignment_.mismatches >= 0, "mismatches are not negative");
        check(rescuer->alignment_.query_end < static_cast<int64_t>(query.size()), "alignment ends inside the query");
    }
    const cppext::Alignment untraced = rescuer->alignment_;
    const std::optional<double> backward = rescuer->calculate_identity(target, query);
    if (target.find('\0') == std::string::npos) check_identity_range(target, backward);

    (void)rescuer->check_identity(query, target, threshold);
    // The rescue condition aligns with SSW's CIGAR traced; calculate_identity
    // without it. Both must find the same alignment.
    (void)rescuer->check_rescue_condition(query, target);
    if (forward) {
        const cppext::Alignment &traced = rescuer->alignment_;
        check(traced.ref_begin == untraced.ref_begin && traced.query_begin == untraced.query_begin &&
                  traced.query_end == untraced.query_end,
              "the traced and the untraced alignment have the same ends");
    }
    (void)rescuer->check_rescue(make_seqs(query, query_second), make_seqs(target, target_second));
    (void)make_seqs(query, query_second).to_string();
    return 0;
}
