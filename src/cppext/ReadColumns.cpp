#include "cppext/ReadColumns.hpp"

#include <stdexcept>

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
    column.offsets.push_back(column.offsets[column.offsets.size() - 1] + static_cast<int64_t>(length));
}

}  // namespace

ReadFields::ReadFields(const std::vector<std::string> &names) {
    for (const std::string &name : names) {
        std::size_t found = 0;
        while (found < kReadFieldCount && kReadFieldNames[found] != name) ++found;
        if (found == kReadFieldCount)
            throw std::invalid_argument("unknown field '" + name + "': the fields are " + field_list());
        if (wanted_[found]) continue;
        wanted_[found] = true;
        order_.push_back(static_cast<ReadField>(found));
    }
}

ReadColumns::ReadColumns(ReadFields wanted) : fields(std::move(wanted)) {
    for (const ReadField field : fields.in_order()) {
        if (is_text_field(field)) text(field).offsets.push_back(0);
    }
}

TextColumn &ReadColumns::text(ReadField field) {
    switch (field) {
        case ReadField::read_name:
            return read_name;
        case ReadField::cigar_string:
            return cigar_string;
        default:
            return sequence;
    }
}

void ReadColumns::append(const BamReader::Iterator &it) {
    ++reads;
    const bool loaded = it.has_read();
    if (fields.has(ReadField::pos)) pos.push_back(it.pos());
    if (fields.has(ReadField::end_pos)) end_pos.push_back(it.end_pos());
    if (fields.has(ReadField::mapq)) mapq.push_back(it.quality());
    if (fields.has(ReadField::is_reverse)) is_reverse.push_back(it.is_reverse());
    if (fields.has(ReadField::flag)) flag.push_back(loaded ? it.record_->core.flag : 0);
    if (fields.has(ReadField::query_length)) query_length.push_back(loaded ? it.record_->core.l_qseq : 0);
    if (fields.has(ReadField::read_name)) {
        const std::string_view name = it.read_name_view();
        char *room = read_name.bytes.extend(name.size());
        if (!name.empty()) std::memcpy(room, name.data(), name.size());
        add_text(read_name, name.size());
    }
    if (fields.has(ReadField::cigar_string)) {
        const std::size_t before = cigar_string.bytes.size();
        const std::size_t written = it.cigar_string_into(
            cigar_string.bytes.extend(BamReader::Iterator::kCigarTextPerElement * it.cigar_length()));
        cigar_string.bytes.shrink_to(before + written);
        add_text(cigar_string, written);
    }
    if (fields.has(ReadField::sequence)) {
        const uint32_t length = it.sequence_length();
        it.sequence_into(sequence.bytes.extend(length));
        add_text(sequence, length);
    }
}

}  // namespace cppext
