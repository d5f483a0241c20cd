#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cppext {

struct RecordView;

// The fields a batch read gives for each read of a region
// (BamReader::fetch_columns), each with the Iterator accessor or the record
// field it equals.
enum class ReadField : uint8_t {
    pos,           // Iterator::pos()
    end_pos,       // Iterator::end_pos()
    mapq,          // Iterator::quality()
    is_reverse,    // Iterator::is_reverse()
    flag,          // core.flag
    query_length,  // core.l_qseq: the bases stored (0 for a read stored without them)
    read_name,     // Iterator::read_name()
    cigar_string,  // Iterator::cigar_string()
    sequence,      // Iterator::sequence()
};
inline constexpr std::size_t kReadFieldCount = 9;

// The fields' names, in the order of ReadField.
inline constexpr std::array<std::string_view, kReadFieldCount> kReadFieldNames{
    "pos", "end_pos", "mapq", "is_reverse", "flag", "query_length", "read_name", "cigar_string", "sequence"};

// Whether a field's column is text (an offset column and bytes) rather than
// one value a read.
constexpr bool is_text_field(ReadField field) {
    return field == ReadField::read_name || field == ReadField::cigar_string || field == ReadField::sequence;
}

// The fields asked for, by name, each once, in the order first named.
class ReadFields {
public:
    ReadFields() = default;
    // Throws std::invalid_argument naming a name that is no field.
    explicit ReadFields(const std::vector<std::string> &names);

    bool has(ReadField field) const { return wanted_[static_cast<std::size_t>(field)]; }
    const std::vector<ReadField> &in_order() const { return order_; }

private:
    std::array<bool, kReadFieldCount> wanted_{};
    std::vector<ReadField> order_;
};

// Values of a column in one malloc'ed buffer that can be handed over whole
// (to become an array's memory without a copy). For trivially copyable
// values, which it grows without initialising.
template <typename T>
class ColumnBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    std::size_t size() const { return size_; }
    const T *data() const { return data_.get(); }
    T &operator[](std::size_t i) { return data_.get()[i]; }
    const T &operator[](std::size_t i) const { return data_.get()[i]; }

    void push_back(T value) {
        if (size_ == capacity_) reserve(size_ + 1);
        data_.get()[size_++] = value;
    }
    // Room for `count` more values, not initialised; shrink_to() then keeps
    // those written. Never null, also for none.
    T *extend(std::size_t count) {
        if (capacity_ - size_ < count || !data_) reserve(size_ + count);
        T *room = data_.get() + size_;
        size_ += count;
        return room;
    }
    void shrink_to(std::size_t size) { size_ = size < size_ ? size : size_; }

    struct Free {
        void operator()(void *buffer) const { std::free(buffer); }
    };
    using Owned = std::unique_ptr<T, Free>;
    // The values' buffer (never null, so that an empty column has one too),
    // released with std::free; the column is then empty.
    Owned release() {
        if (!data_) reserve(1);
        size_ = capacity_ = 0;
        return std::move(data_);
    }

private:
    void reserve(std::size_t wanted) {
        // Doubling: a region's reads come one at a time.
        std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
        while (capacity < wanted) {
            if (capacity > SIZE_MAX / 2 / sizeof(T)) throw std::bad_alloc();
            capacity *= 2;
        }
        void *grown = std::realloc(data_.get(), capacity * sizeof(T));
        if (grown == nullptr) throw std::bad_alloc();
        static_cast<void>(data_.release());
        data_.reset(static_cast<T *>(grown));
        capacity_ = capacity;
    }

    Owned data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The texts of one field: all values one after another in `bytes`, the
// value of read i at [offsets[i], offsets[i + 1]) (Arrow's large-string
// layout: reads + 1 offsets, the first 0).
struct TextColumn {
    ColumnBuffer<char> bytes;
    ColumnBuffer<int64_t> offsets;
};

// The columns of a batch read: one value a read of the region, in the
// Iterator's order, for each field asked for; the other columns stay empty.
struct ReadColumns {
    explicit ReadColumns(ReadFields fields);

    ReadFields fields;
    std::size_t reads = 0;
    ColumnBuffer<int64_t> pos;
    ColumnBuffer<int64_t> end_pos;
    ColumnBuffer<uint8_t> mapq;
    ColumnBuffer<bool> is_reverse;
    ColumnBuffer<uint16_t> flag;
    ColumnBuffer<int32_t> query_length;
    TextColumn read_name;
    TextColumn cigar_string;
    TextColumn sequence;

    // Adds a read (RecordView is an internal type: a read in the reader's
    // record or in place in its block).
    void append(const RecordView &read);
    TextColumn &text(ReadField field);
};

}  // namespace cppext
