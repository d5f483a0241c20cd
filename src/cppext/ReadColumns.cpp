/*
 * Gathers reads into columns, one for each field asked for. ReadFields turns the names into a set
 * and an order, the ReadColumns constructor starts the text columns, and append then adds one
 * entry to each wanted column. A text column is one run of bytes with offsets into it, one more
 * offset than there are reads.
 */
#include "cppext/ReadColumns.hpp"

#include <stdexcept>

#include "RecordText.hpp"
#include "RecordView.hpp"
#include "ShownName.hpp"

namespace cppext {

namespace {

std::string field_list() {
    std::string names;
    for (const std::string_view name : kReadFieldNames) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

void add_text(TextColumn &column, std::size_t length) {
    // Needs the leading 0 that the constructor pushes. Texts of 2 and 3 bytes give the offsets 0,
    // 2, 5, so text i lies between offsets i and i + 1.
    column.offsets.push_back(column.offsets[column.offsets.size() - 1] + static_cast<int64_t>(length));
}

}  // namespace

ReadFields::ReadFields(const std::vector<std::string> &names) {
    for (const std::string &name : names) {
        std::size_t found = 0;
        while (found < kReadFieldCount && kReadFieldNames[found] != name) ++found;
        if (found == kReadFieldCount)
            throw std::invalid_argument("unknown field '" + shown_text(name) + "': the fields are " + field_list());
        // A repeated name keeps its first place: mapq, pos, mapq gives mapq, pos.
        if (wanted_[found]) continue;
        wanted_[found] = true;
        // The position in kReadFieldNames becomes the enum value, so the names and ReadField must
        // stay in the same order.
        order_.push_back(static_cast<ReadField>(found));
    }
}

ReadColumns::ReadColumns(ReadFields wanted) : fields(std::move(wanted)) {
    for (const ReadField field : fields.in_order()) {
        if (is_text_field(field)) text(field).offsets.push_back(0);
    }
}

TextColumn &ReadColumns::text(ReadField field) {
    // Any field but the first two ends up at sequence, so callers check is_text_field first.
    switch (field) {
        case ReadField::read_name:
            return read_name;
        case ReadField::cigar_string:
            return cigar_string;
        default:
            return sequence;
    }
}

void ReadColumns::append(const RecordView &read) {
    ++reads;
    if (fields.has(ReadField::pos)) pos.push_back(read.pos);
    if (fields.has(ReadField::end_pos)) end_pos.push_back(read.end);
    if (fields.has(ReadField::mapq)) mapq.push_back(read.mapq);
    if (fields.has(ReadField::is_reverse)) is_reverse.push_back((read.flag & BAM_FREVERSE) != 0);
    if (fields.has(ReadField::flag)) flag.push_back(read.flag);
    if (fields.has(ReadField::query_length)) query_length.push_back(read.l_qseq);
    if (fields.has(ReadField::read_name)) {
        char *room = read_name.bytes.extend(read.name_length);
        // memcpy may not be given a null pointer even for no bytes, and a view's name is null
        // until it is set.
        if (read.name_length != 0) std::memcpy(room, read.name, read.name_length);
        add_text(read_name, read.name_length);
    }
    if (fields.has(ReadField::cigar_string)) {
        // Room is taken for the longest possible text, then the unused part is given back: 100M5S
        // has two elements, so 20 bytes are taken, 6 written and 14 returned.
        const std::size_t before = cigar_string.bytes.size();
        const std::size_t written =
            write_cigar_text(read.cigar, read.n_cigar, cigar_string.bytes.extend(kCigarElementTextMax * read.n_cigar));
        cigar_string.bytes.shrink_to(before + written);
        add_text(cigar_string, written);
    }
    if (fields.has(ReadField::sequence)) {
        const auto length = static_cast<uint32_t>(read.l_qseq > 0 ? read.l_qseq : 0);
        decode_bases(read.seq, 0, length, sequence.bytes.extend(length));
        add_text(sequence, length);
    }
}

}  // namespace cppext
