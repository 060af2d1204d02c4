#include "scanner/record_end_stream.h"

#include <algorithm>

#include "common/internal_failure.h"

namespace tavrik {

RecordEndStream::RecordEndStream(Bytes pattern) : pattern_(pattern.begin(), pattern.end()) {
    if (pattern_.empty()) fail_internal("delimiter must not be empty");
    // Room for every byte hold_back keeps, so that feeding never grows it: a feed that fails
    // (out of memory in straddling_end, before anything changes) leaves the reading as it was.
    held_.reserve(pattern_.size() - 1);
}

RecordEndStream::RecordEndStream(CsvDialect dialect)
    : csv_(std::in_place, dialect), dialect_(dialect) {
    csv_->set_query(0);
}

void RecordEndStream::reset() {
    if (csv_) {
        csv_.emplace(dialect_);
        csv_->set_query(0);
    }
    offset_ = last_end_ = next_ = 0;
    held_.clear();
}

RecordEndStream::Position RecordEndStream::position() const noexcept {
    if (csv_ && csv_->in_quoted_field()) return Position::InQuotedField;
    return offset_ == last_end_ ? Position::RecordStart : Position::InRecord;
}

Result<std::optional<uint64_t>, IoError> RecordEndStream::finish() {
    if (!csv_) return std::optional<uint64_t>();
    std::optional<uint64_t> pending;
    auto done = csv_->finish([&](uint64_t end) {
        pending = last_end_ = end;
        return CsvRecordEnds::kNoQuery;
    });
    if (!done) return unexpected(std::move(done.error()));
    return pending;
}

std::optional<uint64_t> RecordEndStream::straddling_end(Bytes data) const {
    const size_t len = pattern_.size();
    // No occurrence can end in data yet: the held bytes just grow (see hold_back).
    if (held_.size() + data.size() < len) return std::nullopt;
    std::vector<uint8_t> joint(held_);
    const size_t more = std::min(data.size(), len - 1);
    joint.insert(joint.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(more));
    const size_t at = find_pattern_in_slice(Bytes(joint), Bytes(pattern_));
    if (at == npos || at >= held_.size()) return std::nullopt;
    return offset_ - held_.size() + at + len;
}

void RecordEndStream::hold_back(Bytes data, uint64_t data_offset) {
    const uint64_t end = data_offset + data.size();
    const uint64_t keep = pattern_.size() - 1;
    const uint64_t held_from = data_offset - held_.size();
    const uint64_t from = std::max({next_, end >= keep ? end - keep : 0, held_from});
    // Bulk moves only: a long delimiter fed in small pieces costs a copy of what is kept, not a
    // byte loop over it.
    if (from >= data_offset) {
        held_.assign(data.begin() + static_cast<ptrdiff_t>(from - data_offset), data.end());
        return;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(from - held_from));
    held_.insert(held_.end(), data.begin(), data.end());
}

} // namespace tavrik
